// The registry's CSV files: the cards list (UID and holder) both ways, and the journal archive
// with the handle and holder columns. UTF-8, one header line, RFC 4180 quoting; times stay in
// the ISO form that sorts. The window and velt-cli write and read the same files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/registry/storage.hpp"
#include "utils/result.hpp"

namespace velt::registry {

inline constexpr const char* kCardsCsvHeader = "uid,holder";
inline constexpr const char* kJournalCsvHeader =
    "time,handle,position,code,description,card,holder,revoked";
// The largest cards file read.
inline constexpr std::size_t kMaxCardsFileBytes = 16u * 1024 * 1024;

// A field of a CSV line: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text);
// The fields of one CSV line, or none when a quote is left open.
std::optional<std::vector<std::string>> csv_fields(const std::string& line);

std::string cards_csv(const std::vector<Card>& cards);

// Why a cards file was refused: the number of the line (from 1) whose UID is not one.
struct CardsCsvError {
  std::size_t line = 0;
};
// The cards of a cards file (a UTF-8 byte order mark and a "uid..." header line are skipped,
// blank lines too). Refused whole at the first line without a valid UID.
Result<std::vector<Card>, CardsCsvError> parse_cards_csv(const std::string& text);

std::string journal_csv(const std::vector<JournalRow>& rows);

}  // namespace velt::registry
