#include "cli/interrupt.hpp"

#include <atomic>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#include <csignal>
#endif

namespace velt::cli {
namespace {

// The texts are set before the mode that uses them and never changed while it holds, so the
// handler reads them without a lock (a signal handler may take none).
std::string& interrupted_text() {
  static std::string text = "\nvelt-cli: прервано\n";
  return text;
}
std::string& held_text() {
  static std::string text;
  return text;
}
std::string& stop_text() {
  static std::string text;
  return text;
}

std::atomic<bool> holding{false};
std::atomic<int> held_count{0};

void write_error(const std::string& text) {
  if (text.empty()) return;
#ifdef _WIN32
  (void)_write(2, text.data(), static_cast<unsigned>(text.size()));
#else
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
#endif
}

[[noreturn]] void end_now(const std::string& text) {
  write_error(text);
  std::_Exit(kInterruptedStatus);
}

// True when the interrupt is held, false never (the program has ended).
bool on_interrupt() {
  if (!holding.load()) end_now(interrupted_text());
  if (held_count.fetch_add(1) == 0) {
    write_error(held_text());
    return true;
  }
  end_now(stop_text());
}

#ifdef _WIN32
BOOL WINAPI console_handler(DWORD event) {
  on_interrupt();
  // The console is going away: the system ends the program when the handler returns, so the
  // held pass is waited for here (the system allows a few seconds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    while (holding.load()) Sleep(50);
  }
  return TRUE;
}
#else
void signal_handler(int) {
  on_interrupt();
}
#endif

}  // namespace

void catch_interrupts() {
#ifdef _WIN32
  SetConsoleCtrlHandler(console_handler, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

void set_interrupted_text(const std::string& text) {
  interrupted_text() = "\nvelt-cli: " + text + "\n";
}

HeldInterrupts::HeldInterrupts(const std::string& held_line, const std::string& stop) {
  held_text() = held_line.empty() ? std::string() : "\nvelt-cli: " + held_line + "\n";
  stop_text() = "\nvelt-cli: " + stop + "\n";
  holding.store(true);
}

HeldInterrupts::~HeldInterrupts() {
  holding.store(false);
}

bool interrupt_held() {
  return held_count.load() > 0;
}

}  // namespace velt::cli
