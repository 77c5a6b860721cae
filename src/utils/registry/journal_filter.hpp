// The journal filter as the registry window's fields give it: times typed as a Russian reader
// writes them, and one field for a card or its holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt::registry {

struct TypedFilter {
  std::optional<std::int64_t> handle_id;
  // "17.12.2026", "17.12.2026 13:13" or the ISO form; empty: no bound.
  std::string from;
  std::string to;
  std::optional<int> code;
  // A card UID (any spelling normalize_uid takes), else part of a holder's name; empty: any.
  std::string card_or_holder;
};

// A typed time as the ISO text the archive sorts by. A date alone starts the day for the
// lower bound and ends it for the upper one; none when the text is no time.
std::optional<std::string> typed_time(const std::string& text, bool upper_bound);

// Why a typed time was refused, in Russian ("с" or "по" names the field).
std::string bad_time_text(const std::string& field, const std::string& text);

// The filter, or what is wrong with the fields.
Result<JournalFilter, std::string> journal_filter(const TypedFilter& typed);

}  // namespace velt::registry
