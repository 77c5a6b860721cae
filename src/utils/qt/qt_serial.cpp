#include "utils/qt/qt_serial.hpp"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "utils/system_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <termios.h>
#endif

namespace velt {
namespace {

// Writes have no time-out of their own; this bound only keeps a wedged driver from blocking
// the program for ever. At 38400 baud a byte takes about 0.26 ms.
int write_bound_ms(qint64 pending) {
  return 2000 + static_cast<int>(std::min<qint64>(pending, 1 << 20));
}

constexpr const char* kNotOpen = "Device is not open";

std::string text_of(const QString& text) {
  return text.toUtf8().toStdString();
}

// The ports this process holds open. The system's exclusive-access lock does not stop a
// privileged user from opening a port a second time, so the backend keeps its own list.
class OpenPorts {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

OpenPorts& open_ports() {
  static OpenPorts ports;
  return ports;
}

// One key per device, whatever name reached it (a symlink, a bare name, a full path).
std::string port_key(std::string_view name) {
#ifdef _WIN32
  std::string key = windows_device_path(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return key;
#else
  std::string path(name);
  if (path.empty() || path.front() != '/') path = "/dev/" + path;
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
#endif
}

class QtSerialPort final : public SerialPort {
 public:
  QtSerialPort(std::unique_ptr<QSerialPort> port, std::string key)
      : port_(std::move(port)), key_(std::move(key)) {}

  ~QtSerialPort() override {
    port_->close();
    port_.reset();
    open_ports().release(key_);
  }

  // Every operation starts from a clear error state, so an error is always this call's own.
  Status<TransportError> drain() override {
    port_->clearError();
    if (!port_->isOpen()) return fail(TransportError{kNotOpen});
    if (auto written = finish_writing(); !written) return written;
#ifdef _WIN32
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(port_->handle()))) {
      return fail(TransportError{system_text(GetLastError())});
    }
#else
    int result;
    do {
      result = ::tcdrain(port_->handle());
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fail(TransportError{std::strerror(errno)});
#endif
    return Ok{};
  }

  Status<TransportError> write_all(ByteView bytes) override {
    port_->clearError();
    if (!port_->isOpen()) return fail(TransportError{kNotOpen});
    if (bytes.empty()) return Ok{};
    const auto size = static_cast<qint64>(bytes.size());
    if (port_->write(reinterpret_cast<const char*>(bytes.data()), size) != size) {
      return fail(error());
    }
    return finish_writing();
  }

  Result<std::size_t, TransportError> discard() override {
    port_->clearError();
    if (!port_->isOpen()) return fail(TransportError{kNotOpen});
    // What the system holds comes into the port's buffer and is read out, so that every byte
    // dropped is counted. The port is not flushed: that would also drop, uncounted, a byte the
    // system received a moment later (one a stray byte pushed out of a reply, say); left
    // there, it reaches the next read and is seen.
    if (auto pulled = pull(std::chrono::milliseconds{0}); !pulled) return fail(pulled.error());
    return static_cast<std::size_t>(port_->readAll().size());
  }

  ReadResult wait_read(std::size_t max, std::chrono::milliseconds timeout) override {
    port_->clearError();
    if (!port_->isOpen()) return fail(TransportError{kNotOpen});
    if (port_->bytesAvailable() == 0) {
      if (auto pulled = pull(timeout); !pulled) return fail(pulled.error());
    }
    const QByteArray data = port_->read(static_cast<qint64>(max));
    if (data.isEmpty()) {
      if (auto gone = line_gone(); !gone) return fail(gone.error());
    }
    return Bytes(data.begin(), data.end());
  }

 private:
  TransportError error() const {
    return TransportError{text_of(port_->errorString())};
  }

  // Waits with the port's own blocking wait until received bytes are in its buffer or
  // `timeout` has passed. On Windows, received bytes reach the buffer only during such a wait.
  Status<TransportError> pull(std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    for (;;) {
      const bool ready = port_->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
      if (ready && port_->bytesAvailable() > 0) return Ok{};
      if (!ready && port_->error() != QSerialPort::TimeoutError &&
          port_->error() != QSerialPort::NoError) {
        // A read of a line that hung up ends without a system error of its own; say so
        // instead of repeating whatever error came before.
        if (auto gone = line_gone(); !gone) return gone;
        return fail(error());
      }
      port_->clearError();
      if (auto gone = line_gone(); !gone) return gone;
      // The wait may come back early without bytes; it goes on until the time-out.
      if (deadline.hasExpired()) return Ok{};
    }
  }

  Status<TransportError> finish_writing() {
    while (port_->bytesToWrite() > 0) {
      if (!port_->waitForBytesWritten(write_bound_ms(port_->bytesToWrite()))) return fail(error());
    }
    return Ok{};
  }

  // A line that has hung up (the device vanished) reads as empty on some systems instead of
  // failing; tell that apart from a plain time-out.
  Status<TransportError> line_gone() {
#ifdef _WIN32
    return Ok{};
#else
    pollfd fd{port_->handle(), POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return fail(TransportError{std::strerror(EIO)});
    }
    return Ok{};
#endif
  }

#ifdef _WIN32
  static std::string system_text(DWORD code) {
    return system_error_text(code);
  }
#endif

  std::unique_ptr<QSerialPort> port_;
  std::string key_;
};

}  // namespace

std::string windows_device_path(std::string_view name) {
  if (!name.empty() && name.front() == '\\') return std::string(name);
  return "\\\\.\\" + std::string(name);
}

std::string system_port_name(std::string_view name) {
#ifdef _WIN32
  return windows_device_path(name);
#else
  return std::string(name);
#endif
}

std::optional<std::vector<std::string>> QtSerialBackend::list_ports() {
  std::vector<std::string> names;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    names.push_back(text_of(info.portName()));
  }
  return names;
}

Result<std::unique_ptr<SerialPort>, TransportError> QtSerialBackend::open(const std::string& name) {
  const std::string key = port_key(name);
  if (!open_ports().claim(key)) {
    return fail(TransportError{text_of(QString::fromLocal8Bit(std::strerror(EBUSY)))});
  }
  auto port = std::make_unique<QSerialPort>();
  port->setPortName(QString::fromStdString(system_port_name(name)));
  const bool ready =
      port->open(QIODevice::ReadWrite) && port->setBaudRate(QSerialPort::Baud38400) &&
      port->setDataBits(QSerialPort::Data8) && port->setParity(QSerialPort::NoParity) &&
      port->setStopBits(QSerialPort::OneStop) && port->setFlowControl(QSerialPort::NoFlowControl);
  if (!ready) {
    TransportError error{text_of(port->errorString())};
    port->close();
    open_ports().release(key);
    return fail(std::move(error));
  }
  // Lines without modem control (a pseudo-terminal, some adapters) refuse these; that is no
  // reason to refuse the port.
  port->setDataTerminalReady(false);
  port->setRequestToSend(false);
  port->clearError();
  return std::unique_ptr<SerialPort>(std::make_unique<QtSerialPort>(std::move(port), key));
}

}  // namespace velt
