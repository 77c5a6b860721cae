// velt-cli's console, as a Russian Windows opens it (code page 866): run on a console, the
// probe switches it to UTF-8 the way velt-cli does, writes Russian text, and checks that the
// console's code pages come back after. Exit status 77: no console that takes code pages.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/program_start.hpp"

namespace {

// Puts key presses for `text` into the console's input, as if typed.
bool type_on_console(std::wstring_view text) {
  std::vector<INPUT_RECORD> keys;
  for (wchar_t c : text) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD key{};
      key.EventType = KEY_EVENT;
      key.Event.KeyEvent.bKeyDown = down;
      key.Event.KeyEvent.wRepeatCount = 1;
      key.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
      key.Event.KeyEvent.uChar.UnicodeChar = c;
      keys.push_back(key);
    }
  }
  DWORD written = 0;
  return WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), keys.data(),
                            static_cast<DWORD>(keys.size()), &written) != 0 &&
         written == keys.size();
}

}  // namespace

int main() {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0) {
    FreeConsole();
    if (!AllocConsole()) return 77;
  }
  if (!SetConsoleOutputCP(866) || !SetConsoleCP(866)) return 77;
  int status = 0;
  {
    const velt::Utf8Console console;
    if (!console.active() || GetConsoleOutputCP() != CP_UTF8 || GetConsoleCP() != CP_UTF8) {
      std::fprintf(stderr, "the console was not switched to UTF-8\n");
      status = 1;
    }
    std::cout << "Проверка: Данные в ручке не совпадают с записанными" << std::endl;
    // "да" and Enter typed on the console arrive as UTF-8.
    if (!type_on_console(L"да\r")) {
      std::fprintf(stderr, "cannot type on the console\n");
      return 77;
    }
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "да") {
      std::fprintf(stderr, "typed text arrived as %zu other bytes\n", answer.size());
      status = 1;
    }
  }
  if (GetConsoleOutputCP() != 866 || GetConsoleCP() != 866) {
    std::fprintf(stderr, "the console's code pages did not come back: %u, %u\n",
                 GetConsoleOutputCP(), GetConsoleCP());
    status = 1;
  }
  return status;
}
