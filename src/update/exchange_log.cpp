#include "update/exchange_log.hpp"

#include <optional>

#include "utils/files.hpp"

namespace velt {

std::string exchange_log_file_name(const std::tm& time) {
  return "exchange_log_" + format_time(time, kFileTimePattern) + ".txt";
}

void save_exchange_log(const TraceLog& log, Dialogs& dialogs, const LocalClock& clock) {
  const auto path =
      dialogs.save_file(kExchangeLogSaveTitle, exchange_log_file_name(clock()), std::nullopt);
  if (!path) return;
  // The trace holds card identifiers (the dumped user table, card reads): the owner's only.
  if (!write_file_atomically(*path, log.text(), FileAccess::OwnerOnly)) {
    dialogs.show_warning(kExchangeLogSaveFailed);
  }
}

}  // namespace velt
