// Where a program starts: its arguments in UTF-8, and nothing thrown leaving main. On Windows
// the program starts a copy of itself with a Cyrillic file name on its command line, as a user's
// shell would, and the copy writes that file through the core's file functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_folder.hpp"
#include "utils/bytes.hpp"
#include "utils/files.hpp"
#include "utils/program_start.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velt {
namespace {

using testing::TempFolder;

struct Outcome {
  int status;
  std::string err;
};

Outcome run(const ProgramBody& body) {
  static char name[] = "velt-cli";
  static char* argv[] = {name, nullptr};
  std::ostringstream err;
  const int status = run_program("velt-cli", 1, argv, err, body);
  return {status, err.str()};
}

TEST(RunProgram, WhatTheBodyThrowsEndsInOneLineAndStatusOne) {
  struct Case {
    const char* what;
    ProgramBody body;
    Outcome expected;
  };
  const Case cases[] = {
      {"status passed on", [](ArgumentVector&) { return 2; }, {2, ""}},
      {"a file error names the file",
       [](ArgumentVector&) -> int {
         throw std::filesystem::filesystem_error(
             "cannot convert", path_from_utf8("копия.bin"),
             std::make_error_code(std::errc::illegal_byte_sequence));
       },
       {1, "velt-cli: ошибка при работе с файлом: копия.bin\n"}},
      {"a library's exception",
       [](ArgumentVector&) -> int { throw std::length_error("vector::reserve"); },
       {1, "velt-cli: работа прервана из-за ошибки: vector::reserve\n"}},
      {"anything else",
       [](ArgumentVector&) -> int { throw 42; },
       {1, "velt-cli: работа прервана из-за ошибки\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.body);
    EXPECT_EQ(outcome.status, c.expected.status);
    EXPECT_EQ(outcome.err, c.expected.err);
  }
  EXPECT_EQ(program_failure_line("velt-config", kArgumentsUnreadableText),
            "velt-config: аргументы командной строки не удалось прочитать как текст\n");
}

TEST(RunProgram, TheBodyGetsTheArgumentsInTheShapeOfMain) {
  std::vector<std::string> seen;
  int argc = -1;
  bool terminated = false;
  const Outcome outcome = run([&](ArgumentVector& arguments) {
    argc = arguments.argc();
    for (int i = 0; i < arguments.argc(); ++i) seen.emplace_back(arguments.argv()[i]);
    terminated = arguments.argv()[arguments.argc()] == nullptr;
    return 0;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(terminated);
  ASSERT_GE(argc, 1);
  EXPECT_EQ(static_cast<std::size_t>(argc), seen.size());
#ifndef _WIN32
  // Elsewhere the arguments are main's own (on Windows: the test program's real command line).
  EXPECT_EQ(seen, std::vector<std::string>{"velt-cli"});
#endif
}

#ifndef _WIN32
TEST(Utf8Console, NothingToDoOutsideWindows) {
  const Utf8Console console;
  EXPECT_FALSE(console.active());
}
#endif

#ifdef _WIN32

// A console of the program's own, in code page 866 as a Russian Windows opens it. The console
// code pages are switched while a Utf8Console lives and restored after; with standard output and
// error redirected there is nothing to switch.
TEST(Utf8Console, SwitchesTheConsoleToUtf8WhileItLivesAndBackAfter) {
  // The test program's own standard handles (pipes under the test runner) come back after.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const auto restore_handles = [&] {
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
    SetStdHandle(STD_INPUT_HANDLE, input);
  };
  FreeConsole();
  if (!AllocConsole()) {
    restore_handles();
    GTEST_SKIP() << "no console can be opened here";
  }
  SetStdHandle(STD_ERROR_HANDLE, error);  // only standard output on the console is enough
  if (!SetConsoleOutputCP(866) || !SetConsoleCP(866)) {
    // Wine without a display opens a console that takes no code page (the Windows check
    // runs tests/windows/console_probe on a pseudo-terminal's console instead).
    FreeConsole();
    restore_handles();
    GTEST_SKIP() << "the console opened here takes no code page";
  }
  {
    const Utf8Console console;
    EXPECT_TRUE(console.active());
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    EXPECT_EQ(GetConsoleCP(), static_cast<UINT>(CP_UTF8));
  }
  EXPECT_EQ(GetConsoleOutputCP(), 866u);
  EXPECT_EQ(GetConsoleCP(), 866u);

  TempFolder folder;
  const HANDLE file = CreateFileW((folder.path() / L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  SetStdHandle(STD_ERROR_HANDLE, file);
  SetStdHandle(STD_INPUT_HANDLE, file);
  {
    const Utf8Console console;
    EXPECT_FALSE(console.active());
    EXPECT_EQ(GetConsoleOutputCP(), 866u);
    EXPECT_EQ(GetConsoleCP(), 866u);
  }
  CloseHandle(file);
  FreeConsole();
  restore_handles();
}

// A Russian name with a sign from beyond code page 1251 and one outside the 16-bit range.
constexpr const char* kName = "образ копия №1 ✓ 😀.bin";
constexpr const wchar_t* kWideName = L"образ копия №1 ✓ 😀.bin";
constexpr const char* kChildVariable = "VELT_ARGUMENTS_CHILD";

TEST(WideText, ConvertsBothWaysAndRefusesWhatIsNotText) {
  EXPECT_EQ(utf8_from_utf16(kWideName), std::string(kName));
  EXPECT_EQ(utf16_from_utf8(kName), std::wstring(kWideName));
  EXPECT_EQ(utf8_from_utf16(L""), std::string());
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD83D), L'b', 0};
  EXPECT_FALSE(utf8_from_utf16(lone_surrogate).has_value());
  EXPECT_FALSE(utf16_from_utf8("a\xC0\xAF").has_value());
}

// The copy's side: run only when the test below starts this program again.
TEST(ProgramArgumentsChild, WritesTheFileItWasNamed) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "started by the test below only";
  auto arguments = program_arguments(__argc, __argv);
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  ASSERT_GE(arguments->size(), 3u);
  const std::string& folder = arguments->at(arguments->size() - 2);
  const std::string& name = arguments->back();
  EXPECT_EQ(name, kName);
  // The C runtime's own argument is the name in the ANSI code page: what the fix is about.
  if (GetACP() != CP_UTF8) {
    EXPECT_NE(std::string(__argv[__argc - 1]), std::string(kName));
  }
  const auto written = write_file_atomically(
      path_to_utf8(path_from_utf8(folder) / path_from_utf8(name)), name, FileAccess::Default);
  ASSERT_TRUE(written.has_value()) << written.error();
}

std::wstring quoted(const std::wstring& argument) {
  return L"\"" + argument + L"\"";
}

TEST(ProgramArguments, ACyrillicFileNameThroughAProcessStartAndTheFileFunctions) {
  if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "the copy itself";
  if (const char* expected = std::getenv("VELT_EXPECT_ANSI_CODE_PAGE")) {
    ASSERT_EQ(GetACP(), static_cast<unsigned>(std::atoi(expected)));
  }
  TempFolder folder;
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  ASSERT_GT(length, 0u);
  std::wstring command = quoted(self) + L" --gtest_filter=ProgramArgumentsChild.* " +
                         quoted(folder.path().wstring()) + L" " + quoted(kWideName);

  ASSERT_TRUE(SetEnvironmentVariableA(kChildVariable, "1"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  SetEnvironmentVariableA(kChildVariable, nullptr);
  ASSERT_TRUE(started) << GetLastError();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(status, 0u);

  // On disk under its right name, as the system spells it...
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / kWideName));
  EXPECT_NE(GetFileAttributesW((folder.path() / kWideName).c_str()), INVALID_FILE_ATTRIBUTES);
  // ...and through the core's functions, with its UTF-8 name.
  const std::string path = folder.file(kName);
  const std::string content = kName;
  EXPECT_EQ(file_size(path), content.size());
  const auto read = read_file(path, 1024);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), content);
  EXPECT_TRUE(read_fixed_size_file(path, content.size()).has_value());
  EXPECT_EQ(names_present(path_to_utf8(folder.path()), {kName, "другой.bin"}),
            std::vector<std::string>{kName});
}

#endif

}  // namespace
}  // namespace velt
