// velt-cli's console, as a Russian Windows opens it (code page 866): run on a console, the
// probe switches it to UTF-8 the way velt-cli does, writes Russian text, and checks that the
// console's code pages come back after. Exit status 77: no console that takes code pages.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "utils/program_start.hpp"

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
  }
  if (GetConsoleOutputCP() != 866 || GetConsoleCP() != 866) {
    std::fprintf(stderr, "the console's code pages did not come back: %u, %u\n",
                 GetConsoleOutputCP(), GetConsoleCP());
    status = 1;
  }
  return status;
}
