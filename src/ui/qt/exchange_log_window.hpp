// The exchange log window: the diagnostic trace as it is written (the same text standard output
// gets), newest line at the bottom, with "Сохранить" and "Очистить". It shows the lines the
// trace log holds and follows it; it owns no text of its own.
#pragma once

#include <memory>

#include "update/effects.hpp"
#include "utils/trace_log.hpp"

class QPlainTextEdit;
class QWidget;

namespace velt::ui::qt {

inline constexpr const char* kSaveLogLabel = "Сохранить";
inline constexpr const char* kClearLogLabel = "Очистить";

class ExchangeLogWindow {
 public:
  // `dialogs` chooses the file for "Сохранить" and shows its warning.
  ExchangeLogWindow(TraceLog& log, Dialogs& dialogs, LocalClock clock);
  ~ExchangeLogWindow();
  ExchangeLogWindow(const ExchangeLogWindow&) = delete;
  ExchangeLogWindow& operator=(const ExchangeLogWindow&) = delete;

  // Shows the window and brings it to the front.
  void show();
  QWidget& widget();
  // The text area, for tests.
  QPlainTextEdit& text_area();

 private:
  void add_line(const std::string& line);

  TraceLog& log_;
  std::unique_ptr<QWidget> widget_;
  QPlainTextEdit* text_ = nullptr;
};

}  // namespace velt::ui::qt
