// The pure rules behind the registry window: dates as shown, times as typed into the journal
// filter, and the cards and journal CSV files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/display_time.hpp"
#include "utils/registry/csv.hpp"
#include "utils/registry/journal_filter.hpp"

namespace velt::registry {
namespace {

TEST(DisplayTime, IsoTimesReadAsARussianReaderWritesThem) {
  const struct {
    const char* iso;
    const char* shown;
  } cases[] = {
      {"2026-12-17 13:13:05", "17.12.2026 13:13"},
      {"2026-12-17T13:13:05", "17.12.2026 13:13"},
      {"2026-12-17 13:13", "17.12.2026 13:13"},
      {"2025-03-01 00:00:00", "01.03.2025 00:00"},
      // Anything else is shown as it is.
      {"", ""},
      {"2026-12-17", "2026-12-17"},
      {"2026-12-17 13:13:05.123", "2026-12-17 13:13:05.123"},
      {"20FF-FF-FF FF:FF:FF", "20FF-FF-FF FF:FF:FF"},
      {"2026/12/17 13:13:05", "2026/12/17 13:13:05"},
      {"2026-12-17 13:13:5x", "2026-12-17 13:13:5x"},
  };
  // Only an ISO date with a time to the minute, joined by a space or T, is rewritten as
  // day.month.year hours:minutes with the seconds dropped; a bare date, fractional seconds, other
  // separators or non-digits come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(display_time(c.iso), c.shown) << c.iso;
}

TEST(TypedTime, DatesAndTimesAsTypedBecomeTheBoundsTheArchiveSortsBy) {
  const struct {
    const char* typed;
    bool upper;
    std::optional<std::string> iso;
  } cases[] = {
      {"17.12.2026", false, "2026-12-17 00:00:00"},
      {"17.12.2026", true, "2026-12-17 23:59:59"},
      {" 17.12.2026 13:13 ", false, "2026-12-17 13:13:00"},
      {"17.12.2026 13:13", true, "2026-12-17 13:13:59"},
      {"2026-12-17 13:13:05", true, "2026-12-17 13:13:05"},
      {"2026-12-17T08:00", false, "2026-12-17 08:00:00"},
      {"32.12.2026", false, std::nullopt},
      {"17.13.2026", false, std::nullopt},
      {"17.12.2026 24:00", false, std::nullopt},
      {"17.12.2026 13", false, std::nullopt},
      {"вчера", false, std::nullopt},
      {"17.12.26", false, std::nullopt},
  };
  // A lower bound fills a missing time with zeros and an upper one with 59s, so a bare date covers
  // its whole day; text is trimmed; impossible days, months or hours, a lone hour, a two-digit
  // year and words give no bound.
  for (const auto& c : cases) EXPECT_EQ(typed_time(c.typed, c.upper), c.iso) << c.typed;
}

TEST(JournalFilter, OneFieldTakesACardOrAHolderAndBadTimesAreNamed) {
  TypedFilter typed;
  typed.card_or_holder = "04 A1:B2-C3";
  typed.from = "01.03.2025";
  typed.to = "21.03.2025";
  // The field normalises as a UID, so it filters by card, and the two dates become whole-day
  // bounds.
  auto card = journal_filter(typed);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->card, "04a1b2c3");
  EXPECT_FALSE(card->holder);
  EXPECT_EQ(card->from, "2025-03-01 00:00:00");
  EXPECT_EQ(card->to, "2025-03-21 23:59:59");

  typed.card_or_holder = "  Иванов ";
  // Text that is not a UID becomes a trimmed holder name.
  auto holder = journal_filter(typed);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(holder->card);
  EXPECT_EQ(holder->holder, "Иванов");

  typed.to = "21 марта";
  auto bad = journal_filter(typed);
  ASSERT_FALSE(bad);
  // The error names the field as "по" and quotes the text typed into it.
  EXPECT_EQ(bad.error(), bad_time_text("по", "21 марта"));
}

TEST(CardsCsv, HoldersWithCommasAndQuotesComeBackAsWritten) {
  const std::vector<Card> cards = {
      {"04a1b2c3", "Иванов, Иван"}, {"11223344", "Пётр \"П\""}, {"55667788", ""}};
  const std::string csv = cards_csv(cards);
  // Fields with commas or quotes are quoted, inner quotes doubled, and an empty holder leaves a
  // trailing comma.
  EXPECT_EQ(csv, "uid,holder\n04a1b2c3,\"Иванов, Иван\"\n11223344,\"Пётр \"\"П\"\"\"\n55667788,\n");
  auto back = parse_cards_csv(csv);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), cards);
  // A byte order mark, line ends of Windows, blank lines and UIDs as people write them.
  auto typed = parse_cards_csv("\xEF\xBB\xBFuid,holder\r\n04:A1:B2:C3,Анна\r\n\r\nAABBCCDD\r\n");
  // The BOM and CRLF are removed, the blank line skipped, UIDs normalised, and a line with no
  // holder gets an empty one.
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed.value(), (std::vector<Card>{{"04a1b2c3", "Анна"}, {"aabbccdd", ""}}));
  // Refused whole, naming the line.
  for (const auto& [text, line] : std::vector<std::pair<std::string, std::size_t>>{
           {"uid,holder\n04a1b2c3,a\nxyz,b\n", 3}, {"04a1b2c3,\"open\n", 1}}) {
    auto refused = parse_cards_csv(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().line, line) << text;
  }
}

}  // namespace
}  // namespace velt::registry
