// Interrupts of velt-cli: Ctrl-C and SIGTERM (SIGHUP on POSIX; Ctrl-Break and closing the
// console on Windows). Outside a write an interrupt ends the program at once; during a write
// pass the first one is held until the pass ends, and a second one ends the program at once
// with a word on what the device is left holding.
#pragma once

#include <string>

namespace velt::cli {

// The exit status of a run ended by an interrupt.
inline constexpr int kInterruptedStatus = 130;

// What the user is told: an interrupt held during a write pass, the run stopped after it, and
// an interrupt outside a write pass.
inline constexpr const char* kStoppedAfterHeldText =
    "прервано: начатая запись доведена до конца, остальное не выполнено";
inline constexpr const char* kInterruptedText = "прервано: работа остановлена, файлы не записаны";

inline constexpr const char* kHeldInterruptText =
    "прерывание отложено: идёт запись в ручку, программа остановится, когда запись и проверка "
    "закончатся. Повторное прерывание остановит её сразу, но ручка останется записанной "
    "частично.";

// Installs the handlers, with the line written when an interrupt ends the program outside a
// write pass. Before this, the system's defaults hold.
void catch_interrupts();

// The line an interrupt outside a write pass writes before the program ends.
void set_interrupted_text(const std::string& text);

// While one lives, interrupts are held: the first writes `held_line` (nothing when empty) and is
// remembered; a second one writes `stop_text` and ends the program at once. One at a time.
class HeldInterrupts {
 public:
  HeldInterrupts(const std::string& held_line, const std::string& stop_text);
  ~HeldInterrupts();
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;
};

// Whether an interrupt was held: the run stops once the work under way is done.
bool interrupt_held();

}  // namespace velt::cli
