// Saving the exchange log (the trace kept for the window) to a file the operator chooses, with
// the same file rules as the other exports: a proposed name with the local time, the whole
// file written at once, a warning when that fails.
#pragma once

#include <ctime>
#include <string>

#include "update/effects.hpp"
#include "utils/trace_log.hpp"

namespace velt {

inline constexpr const char* kExchangeLogTitle = "Журнал обмена";
inline constexpr const char* kExchangeLogSaveTitle = "Сохранение журнала обмена";
inline constexpr const char* kExchangeLogSaveFailed = "Не удалось сохранить файл";

// exchange_log_2025-03-21_14-05-09.txt
std::string exchange_log_file_name(const std::tm& time);

// Asks for the file and writes the log's text to it, byte for byte as it was traced, readable
// by the owner only.
void save_exchange_log(const TraceLog& log, Dialogs& dialogs, const LocalClock& clock);

}  // namespace velt
