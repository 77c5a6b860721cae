#include "utils/program_start.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "utils/files.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#endif

namespace velt {

#ifdef _WIN32

std::optional<std::string> utf8_from_utf16(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size,
                          nullptr, nullptr) != size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::wstring> utf16_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) !=
      size) {
    return std::nullopt;
  }
  return out;
}

Result<std::vector<std::string>, std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return fail(std::string(kArgumentsUnreadableText));
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  bool readable = true;
  for (int i = 0; i < count && readable; ++i) {
    auto utf8 = utf8_from_utf16(wide[i]);
    readable = utf8.has_value();
    if (readable) arguments.push_back(std::move(*utf8));
  }
  LocalFree(wide);
  if (!readable) return fail(std::string(kArgumentsUnreadableText));
  return arguments;
}

#else

Result<std::vector<std::string>, std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

#endif

ArgumentVector::ArgumentVector(std::vector<std::string> arguments) : values_(std::move(arguments)) {
  pointers_.reserve(values_.size() + 1);
  for (std::string& value : values_) pointers_.push_back(value.data());
  pointers_.push_back(nullptr);
}

std::string program_failure_line(std::string_view program, std::string_view text,
                                 std::string_view detail) {
  std::string line;
  line.append(program).append(": ").append(text);
  if (!detail.empty()) line.append(": ").append(detail);
  line += '\n';
  return line;
}

namespace {

// The file a file-system error was about, in UTF-8, or the error's own text without one.
std::string file_error_detail(const std::filesystem::filesystem_error& error) {
  try {
    if (!error.path1().empty()) return path_to_utf8(error.path1());
  } catch (...) {
    // A name that cannot be spelled in UTF-8: the error's text says what there is to say.
  }
  return error.what();
}

}  // namespace

int run_program(std::string_view program, int argc, char** argv, std::ostream& err,
                const ProgramBody& body) {
  std::string failure;
  try {
    auto arguments = program_arguments(argc, argv);
    if (!arguments) {
      err << program_failure_line(program, arguments.error()) << std::flush;
      return 1;
    }
    ArgumentVector vector(std::move(arguments.value()));
    return body(vector);
  } catch (const std::filesystem::filesystem_error& error) {
    failure = program_failure_line(program, kFileFailureText, file_error_detail(error));
  } catch (const std::exception& error) {
    failure = program_failure_line(program, kUnexpectedFailureText, error.what());
  } catch (...) {
    failure = program_failure_line(program, kUnexpectedFailureText);
  }
  try {
    err << failure << std::flush;
  } catch (...) {
    // Standard error cannot be written either; the status still tells.
  }
  return 1;
}

#ifdef _WIN32

namespace {

// The console's code pages before the program changed them (0: left alone), for the
// destructor and for Ctrl+C, which ends the program without running destructors.
std::atomic<UINT> g_previous_output{0};
std::atomic<UINT> g_previous_input{0};

void restore_code_pages() {
  if (const UINT output = g_previous_output.exchange(0); output != 0) SetConsoleOutputCP(output);
  if (const UINT input = g_previous_input.exchange(0); input != 0) SetConsoleCP(input);
}

BOOL WINAPI restore_on_stop(DWORD) {
  restore_code_pages();
  return FALSE;  // the system's own handling goes on and ends the program
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The length of `text` up to the last whole UTF-8 character: a character cut between two
// writes waits for the rest.
std::size_t whole_characters(std::string_view text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  while (back < 4 && back < end) {
    const auto c = static_cast<unsigned char>(text[end - 1 - back]);
    if ((c & 0xC0) != 0x80) {
      const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      return back + 1 >= length ? end : end - back - 1;
    }
    ++back;
  }
  return end;
}

}  // namespace

// UTF-8 in, wide text out to the console: the console shows it whatever its code page, and the
// C runtime's own conversions never see it.
class Utf8Console::WideBuffer : public std::streambuf {
 public:
  explicit WideBuffer(HANDLE console) : console_(console) {}
  ~WideBuffer() override { write_out(true); }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      pending_ += static_cast<char>(c);
      if (c == '\n') write_out(false);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<std::size_t>(size));
    if (pending_.find('\n') != std::string::npos || pending_.size() > 4096) write_out(false);
    return size;
  }
  int sync() override {
    write_out(false);
    return 0;
  }

 private:
  // Writes the whole characters held (with `all`, also a cut one, as a replacement character).
  void write_out(bool all) {
    const std::size_t length = all ? pending_.size() : whole_characters(pending_);
    if (length == 0) return;
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
      MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(length), wide.data(), size);
    }
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(console_, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        break;
      }
      done += written;
    }
    pending_.erase(0, length);
  }

  HANDLE console_;
  std::string pending_;
};

// Typed lines from the console as UTF-8, line ends as "\n": read as wide text, so they do not
// depend on how the console and the C runtime turn typed letters into bytes.
class Utf8Console::WideInput : public std::streambuf {
 public:
  explicit WideInput(HANDLE console) : console_(console) {}

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      wchar_t wide[1024];
      DWORD read = 0;
      if (!ReadConsoleW(console_, wide, static_cast<DWORD>(std::size(wide)), &read, nullptr) ||
          read == 0) {
        return traits_type::eof();
      }
      // Ctrl+Z at the start of a line ends the input, as it does for the C runtime.
      if (wide[0] == L'\x1A') return traits_type::eof();
      std::wstring_view text(wide, read);
      std::string utf8;
      const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
      if (size > 0) {
        utf8.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            size, nullptr, nullptr);
      }
      line_.clear();
      for (char c : utf8) {
        if (c != '\r') line_ += c;
      }
      setg(line_.data(), line_.data(), line_.data() + line_.size());
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  HANDLE console_;
  std::string line_;
};

Utf8Console::Utf8Console() {
  if (is_console(STD_INPUT_HANDLE)) {
    in_buffer_ = std::make_unique<WideInput>(GetStdHandle(STD_INPUT_HANDLE));
    previous_in_ = std::cin.rdbuf(in_buffer_.get());
  }
  if (is_console(STD_OUTPUT_HANDLE)) {
    std::cout.flush();
    out_buffer_ = std::make_unique<WideBuffer>(GetStdHandle(STD_OUTPUT_HANDLE));
    previous_out_ = std::cout.rdbuf(out_buffer_.get());
  }
  if (is_console(STD_ERROR_HANDLE)) {
    std::cerr.flush();
    err_buffer_ = std::make_unique<WideBuffer>(GetStdHandle(STD_ERROR_HANDLE));
    previous_err_ = std::cerr.rdbuf(err_buffer_.get());
  }
  if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
    const UINT previous = GetConsoleOutputCP();
    if (previous != 0 && (previous == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) != 0)) {
      if (previous != CP_UTF8) g_previous_output = previous;
      active_ = true;
    }
  }
  if (is_console(STD_INPUT_HANDLE)) {
    const UINT previous = GetConsoleCP();
    if (previous != 0 && previous != CP_UTF8 && SetConsoleCP(CP_UTF8) != 0) {
      g_previous_input = previous;
    }
  }
  if (g_previous_output != 0 || g_previous_input != 0) SetConsoleCtrlHandler(restore_on_stop, TRUE);
}

Utf8Console::~Utf8Console() {
  if (previous_out_ != nullptr) {
    std::cout.flush();
    std::cout.rdbuf(previous_out_);
  }
  if (previous_err_ != nullptr) {
    std::cerr.flush();
    std::cerr.rdbuf(previous_err_);
  }
  if (previous_in_ != nullptr) std::cin.rdbuf(previous_in_);
  out_buffer_.reset();
  err_buffer_.reset();
  in_buffer_.reset();
  restore_code_pages();
  SetConsoleCtrlHandler(restore_on_stop, FALSE);
}

#else

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

#endif

}  // namespace velt
