#include "utils/registry/identity.hpp"

namespace velt::registry {

Identity identify(const std::string& name, bool has_journal,
                  const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  bool tie = false;
  for (const Candidate& c : candidates) {
    // A record shared with a handle of another name proves nothing: two handles whose clocks
    // were never set write the same records at the same places.
    if (c.shared_records == 0 || c.name != name) continue;
    if (best == nullptr || c.shared_records > best->shared_records) {
      best = &c;
      tie = false;
    } else if (c.shared_records == best->shared_records) {
      tie = true;
    }
  }
  if (best != nullptr && !tie) return Identity{best->handle_id, false};

  bool clash = false;
  if (!name.empty()) {
    for (const Candidate& c : candidates) {
      if (c.name != name) continue;
      clash = true;
      const bool told_apart_by_journal = has_journal && c.has_journal;
      if (!told_apart_by_journal && c.same_users && best == nullptr) {
        return Identity{c.handle_id, false};
      }
    }
  }
  return Identity{std::nullopt, clash};
}

std::string shown_name(const std::string& name, std::size_t ordinal) {
  const std::string base = name.empty() ? std::string(kUnnamedHandle) : name;
  if (ordinal <= 1) return base;
  return base + " (" + std::to_string(ordinal) + ")";
}

}  // namespace velt::registry
