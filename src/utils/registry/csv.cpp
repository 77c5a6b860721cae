/*
 * Turns cards and journal rows into the registry's CSV text and reads a cards file back. Writers
 * quote free-text fields with csv_field, and parse_cards_csv splits each line with csv_fields,
 * whose quote handling undoes csv_field's, then checks the first field as a UID.
 */
#include "utils/registry/csv.hpp"

#include <sstream>

namespace velt::registry {

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<std::string>> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote, while a single quote ends the quoted
      // part.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

std::string cards_csv(const std::vector<Card>& cards) {
  std::string csv = std::string(kCardsCsvHeader) + "\n";
  for (const auto& c : cards) csv += csv_field(c.uid) + "," + csv_field(c.holder) + "\n";
  return csv;
}

Result<std::vector<Card>, CardsCsvError> parse_cards_csv(const std::string& file_text) {
  std::string text = file_text;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<Card> cards;
  std::istringstream in(text);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline leaves the carriage return of CRLF lines, and removing it keeps it out of the last
    // field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (number == 1 && line.starts_with("uid"))) continue;
    const auto fields = csv_fields(line);
    // An open quote and an invalid UID both refuse the whole file at this line number.
    const auto uid = fields ? normalize_uid((*fields)[0]) : std::nullopt;
    if (!uid) return fail(CardsCsvError{number});
    // A line with only a UID gets an empty holder, and fields after the second are ignored.
    cards.push_back({*uid, fields->size() > 1 ? (*fields)[1] : std::string()});
  }
  return cards;
}

std::string journal_csv(const std::vector<JournalRow>& rows) {
  std::string csv = std::string(kJournalCsvHeader) + "\n";
  for (const auto& r : rows) {
    csv += r.time + "," + csv_field(r.handle) + "," + std::to_string(r.position) + "," +
           std::to_string(r.code) + "," + csv_field(r.description) + "," + r.card_uid + "," +
           csv_field(r.holder) + "," + (r.revoked_card ? "1" : "0") + "\n";
  }
  return csv;
}

}  // namespace velt::registry
