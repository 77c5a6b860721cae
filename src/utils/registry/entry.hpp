// One thing recorded in the registry as a value of its own, with an id made when it was first
// sent. A shared registry on a server keeps the ids of what it recorded, so an entry sent
// again (its reply was lost, or it waited in the local outbox) is never recorded twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "utils/registry/records.hpp"

namespace velt::registry {

// A pending revoke job carried out on a handle.
struct JobDone {
  std::int64_t job_id = 0;
  std::int64_t handle_id = 0;
  std::string time;
  std::optional<std::string> backup;
  bool operator==(const JobDone&) const = default;
};

struct Entry {
  // A random UUID, made once.
  std::string id;
  std::variant<HandleRead, ReaderWrite, JobDone> body;
};

// A new random UUID (version 4), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_entry_id();

// The entry as the outbox keeps it (JSON text), and back; none for a text that is no entry.
std::string entry_text(const Entry& entry);
std::optional<Entry> entry_from_text(const std::string& text);

// "handle-read", "reader-write", "job-done".
const char* entry_kind(const Entry& entry);

}  // namespace velt::registry
