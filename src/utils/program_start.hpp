// What each program does where it starts, alike on every platform: it takes its arguments as
// UTF-8 once, makes a console show UTF-8 text, and lets nothing thrown leave `main`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace velt {

// What a program prints, after its name and ": ", when it ends on a failure of its own start
// or on something thrown that nothing else caught.
inline constexpr const char* kArgumentsUnreadableText =
    "аргументы командной строки не удалось прочитать как текст";
inline constexpr const char* kUnexpectedFailureText = "работа прервана из-за ошибки";
inline constexpr const char* kFileFailureText = "ошибка при работе с файлом";

// The program's arguments in UTF-8, the program's own name first. On Windows the C runtime hands
// `main` its arguments in the ANSI code page, which cannot hold every file name, so there they
// are taken from the system as UTF-16 and converted; they fail when they hold something that is
// not text (a lone UTF-16 surrogate). Elsewhere they are `argv` as it stands: the systems the
// program runs on pass UTF-8.
Result<std::vector<std::string>, std::string> program_arguments(int argc, char** argv);

// Arguments in the shape `main` receives them, for the parsers that take argc and argv.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> arguments);
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  int argc() const { return static_cast<int>(values_.size()); }
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::vector<char*> pointers_;  // one per value, then a null pointer
};

// "velt-cli: ошибка при работе с файлом: ..." — the one line a failed start prints.
std::string program_failure_line(std::string_view program, std::string_view text,
                                 std::string_view detail = {});

// Runs `body` with the program's arguments in UTF-8 and returns its exit status. Arguments that
// cannot be read, and anything `body` throws, end in one line on `err` (program_failure_line)
// and exit status 1: nothing escapes to end the program otherwise.
using ProgramBody = std::function<int(ArgumentVector& arguments)>;
int run_program(std::string_view program, int argc, char** argv, std::ostream& err,
                const ProgramBody& body);

// While it lives, what the program writes to std::cout and std::cerr in UTF-8 reads right on a
// console: where either goes to a console, it is written there as wide text (WriteConsoleW);
// what is typed on a console reaches std::cin as UTF-8 (ReadConsoleW); and the console's code
// pages are UTF-8 for anything else written and typed. The console's own
// code pages come back when it ends, or when the program is stopped with Ctrl+C. Output
// redirected to a file or a pipe is left alone: it is UTF-8 bytes either way. Nothing to do
// outside Windows.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

  // Whether a console was there and now takes UTF-8.
  bool active() const { return active_; }

 private:
  bool active_ = false;
#ifdef _WIN32
  class WideBuffer;
  class WideInput;
  std::unique_ptr<std::streambuf> out_buffer_;
  std::unique_ptr<std::streambuf> err_buffer_;
  std::unique_ptr<std::streambuf> in_buffer_;
  std::streambuf* previous_out_ = nullptr;
  std::streambuf* previous_err_ = nullptr;
  std::streambuf* previous_in_ = nullptr;
#endif
};

#ifdef _WIN32
// Conversions between the system's wide text and UTF-8; none for text that cannot be converted
// (a lone surrogate, invalid UTF-8).
std::optional<std::string> utf8_from_utf16(std::wstring_view text);
std::optional<std::wstring> utf16_from_utf8(std::string_view text);
#endif

}  // namespace velt
