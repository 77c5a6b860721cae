// Which registered handle a read comes from. A handle carries no serial number: its text
// record names it, and its journal tells one handle from another. Two handles never merge
// silently under one name: without proof that a read is the same handle, it becomes a handle
// of its own, marked as sharing its name with another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velt::registry {

// A registered handle the read may come from: one with the read's name, or one whose archive
// holds some of the read's journal records.
struct Candidate {
  std::int64_t handle_id = 0;
  std::string name;
  // Whether its archive holds any journal record at all.
  bool has_journal = false;
  // How many of the read's journal records its archive holds.
  std::size_t shared_records = 0;
  // Whether the used slots of its last read are those of the read.
  bool same_users = false;
};

struct Identity {
  // The handle the read belongs to; none: a new handle.
  std::optional<std::int64_t> handle_id;
  // A new handle whose name another handle has already.
  bool name_clash = false;
};

// `name`: the read's text record (empty: unnamed); `has_journal`: whether the read holds any
// journal record.
//  1. The one candidate of the same name sharing the most journal records is the handle. A tie
//     proves nothing, and neither does a record shared with a handle of another name (two
//     handles whose clocks were never set write the same records at the same places): a
//     handle whose text record changed is registered anew.
//  2. Otherwise a named read belongs to a handle of the same name only when nothing tells
//     them apart: not both have a journal (which would share a record), and the used slots
//     are the same.
//  3. Otherwise it is a new handle; named as another one, it is marked so.
// An unnamed read joins a handle only by its journal.
Identity identify(const std::string& name, bool has_journal,
                  const std::vector<Candidate>& candidates);

// The name shown for a handle: its text record, "без имени" when empty, and "(2)", "(3)" ...
// after the name for the second and later handles that share it.
inline constexpr const char* kUnnamedHandle = "без имени";
std::string shown_name(const std::string& name, std::size_t ordinal);

}  // namespace velt::registry
