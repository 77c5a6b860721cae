/*
 * Reads a handle's memory with a progress line, keeps a copy through the DumpKeeper, and words the
 * message for a write left partly done. When the keeper wants it, read_handle_memory reads the
 * text record before the memory, so the copy can be named by it. It then reads either the whole
 * memory or only the settings-and-users region.
 */
#include "cli/handle_memory.hpp"

#include "cli/backups.hpp"
#include "cli/progress.hpp"
#include "utils/backups.hpp"
#include "utils/identify.hpp"
#include "utils/kv_l/protocol.hpp"
#include "utils/kv_l/region.hpp"

namespace velt::cli {

Result<HandleMemory, std::string> read_handle_memory(Environment& env, const HandleInfo& handle,
                                                     Link& link, std::ostream& trace,
                                                     MemoryScope scope, DumpKeeper& keeper) {
  // The text record names the handle in the backups, as the window names it.
  const std::optional<std::string> device_text =
      keeper.wants_text() ? read_text(link, trace) : std::nullopt;
  HandleMemory memory;
  {
    ProgressLine progress(env, handle.label, kReadingPass);
    auto read = scope == MemoryScope::Whole ? kvl::dump_memory(link, trace, progress.callback())
                                            : kvl::read_region(link, trace, progress.callback());
    // A failed read returns before the keeper is called, so nothing is kept.
    if (!read) return fail("не удалось считать память. " + kvl::failure_text(read.error()));
    // A whole read is widened by full_memory_image; a region read is used as it came.
    memory.image = scope == MemoryScope::Whole ? kvl::full_memory_image(read.value())
                                               : std::move(read.value());
  }
  memory.device_text = device_text;
  memory.backup_file = keeper.keep(handle.port, handle.identification, device_text, memory.image);
  return memory;
}

std::string partly_written_text(const std::string& port,
                                const std::optional<std::string>& backup_file) {
  const std::string head = "ручка на " + port + " может быть записана лишь частично. ";
  // With a kept copy, the restore command names that file; otherwise the user must supply an image
  // or rerun.
  if (backup_file) {
    return head + backups::backup_named_text(*backup_file) +
           ". Вернуть прежние данные: velt-cli kvl restore --port " + port + " " + *backup_file;
  }
  return head +
         "Вернуть прежние данные: запишите в неё свой файл образа (velt-cli kvl restore --port " +
         port + " ФАЙЛ) или повторите команду до конца.";
}

}  // namespace velt::cli
