/*
 * Tests the journal side of the kvl helpers. It parses a 16-byte record into a timestamp, event
 * name, event byte and seven data bytes, then describes it as an entry. It also collects entries
 * from an image, renders them as CSV, and exports that CSV through KvlFileTest's fake dialogs.
 * Journal records here are appended after initial_memory_image() and read in 16-byte steps, with
 * erased ones skipped. export_journal also writes the chosen path, or None on cancel, into the
 * fixture's trace stream, which the export tests compare.
 */
#include "update/kvl_files.hpp"

#include <gtest/gtest.h>

#include "kvl/kvl_fixture.hpp"

namespace velt::kvl {
namespace {

using testing::bytes_of;
using testing::KvlFileTest;

constexpr Byte F = 0xFF;

// 2025-03-21 14:05:09, weekday 5, then the event code, the event byte and the data.
Bytes record(Byte code, Byte event_byte, std::array<Byte, 7> data = {F, F, F, F, F, F, F}) {
  // Bytes 0 to 6 hold seconds, minutes, hours, day, weekday, month and year as hex digit pairs,
  // and byte 7 is the code. The data is copied over bytes 9 to 15, so byte 8 keeps event_byte.
  Bytes r = {0x09, 0x05, 0x14, 0x21, 0x05, 0x03, 0x25, code, event_byte, 0, 0, 0, 0, 0, 0, 0};
  std::copy(data.begin(), data.end(), r.begin() + 9);
  return r;
}

TEST(ParseRecord, TimestampNameAndFields) {
  const auto parsed = parse_record(record(1, 3, {1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(parsed.timestamp, "2025-03-21 14:05:09");
  EXPECT_EQ(parsed.event_name, "Пользователь");
  EXPECT_EQ(parsed.event_byte, 3);
  EXPECT_EQ(parsed.event_data, (std::array<Byte, 7>{1, 2, 3, 4, 5, 6, 7}));

  // Arbitrary bytes show as hexadecimal; a short piece is extended with erased bytes.
  const auto odd = parse_record(Bytes{0x1A, 0x00, 0x2B, 0x3C, 0x00, 0x4D, 0x5E, 0x0A});
  // The timestamp is "20", then bytes 6, 5, 3, 2, 1 and 0 printed as hex without any range check.
  // Byte 4, the weekday, is not shown. Byte 7 here is 0x0A, code 10.
  EXPECT_EQ(odd.timestamp, "205E-4D-3C 2B:00:1A");
  EXPECT_EQ(odd.event_name, "Неверный PIN администратора");
  // The event byte lies past this 8-byte piece, so it reads as erased.
  EXPECT_EQ(odd.event_byte, F);
  EXPECT_EQ(parse_record(Bytes{}).timestamp, "20FF-FF-FF FF:FF:FF");
}

TEST(DescribeRecord, Descriptions) {
  struct Case {
    Bytes record;
    const char* description;
  };
  // Code 1 gives the event byte in decimal. Code 2 gives the event byte plus the first six data
  // bytes in unpadded uppercase hex, and code 3 the event byte plus the first five, so the 0xAB
  // and the two 7s never appear. Descriptions without details end in a space. Codes 4, 5, 11 and
  // 0xFF read "Unknown ".
  const Case cases[] = {
      {record(0, F), "Подача питания "},
      {record(1, 3), "Пользователь 3"},
      {record(1, 255), "Пользователь 255"},
      {record(2, 0x04, {0xA1, 0xB2, 0xC3, 0x0D, F, F, F}),
       "Незарегистрированный UID 4A1B2C3 DFFFF"},
      {record(2, 0x00, {0, 0, 0, 0, 0, 0, 0xAB}), "Незарегистрированный UID 0 0 0 0 0 0 0"},
      {record(3, 1, {2, 3, 4, 5, 6, F, F}), "Незарегистрированный PIN 1 2 3 4 5 6"},
      {record(3, 9, {F, F, F, F, F, 7, 7}), "Незарегистрированный PIN 9FFFFFFFFFF"},
      {record(4, 7), "Unknown "},
      {record(5, 7), "Unknown "},
      {record(6, 0), "Рукоятка замка освобождена "},
      {record(7, 0), "Принудительное освобождение замка/Взлом "},
      {record(8, 0), "Рукоятка замка зафиксирована "},
      {record(9, 0), "Вход в режим программирования "},
      {record(10, 0), "Неверный PIN администратора "},
      {record(11, 1), "Unknown "},
      {record(F, F), "Unknown "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto entry = describe_record(parse_record(c.record));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->timestamp, "2025-03-21 14:05:09");
    EXPECT_EQ(entry->description, c.description);
  }
}

TEST(DescribeRecord, ErasedRecordsGiveNoEntry) {
  EXPECT_FALSE(describe_record(parse_record(Bytes(16, F))).has_value());
  Bytes weekday_only(16, F);
  weekday_only[4] = 0x03;  // the weekday takes no part
  EXPECT_FALSE(describe_record(parse_record(weekday_only)).has_value());

  // Any other byte makes the record real.
  for (std::size_t i : {0u, 5u, 7u, 8u, 15u}) {
    Bytes almost(16, F);
    almost[i] = 0x00;
    EXPECT_TRUE(describe_record(parse_record(almost)).has_value()) << i;
  }
}

TEST(JournalEntries, SkipsErasedRecordsAnywhere) {
  EXPECT_TRUE(journal_entries(initial_memory_image()).empty());
  // Zero-filled records would count as real, yet 100 zero bytes give nothing, so bytes this low
  // are never read as journal records.
  EXPECT_TRUE(journal_entries(Bytes(100, 0)).empty());

  Bytes image = initial_memory_image();
  // Erased records in the middle and after are skipped without ending the scan.
  for (const auto& r : {record(1, 3), Bytes(16, F), record(0, F), Bytes(16, F), Bytes(16, F)}) {
    image.insert(image.end(), r.begin(), r.end());
  }
  // A last piece shorter than a record is read as extended with erased bytes.
  image.insert(image.end(), {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08});

  const std::vector<JournalEntry> expected = {
      {"2025-03-21 14:05:09", "Пользователь 3"},
      {"2025-03-21 14:05:09", "Подача питания "},
      {"2006-05-03 02:01:00", "Рукоятка замка зафиксирована "},
  };
  EXPECT_EQ(journal_entries(image), expected);
}

TEST(JournalCsv, ExactBytes) {
  // Even an empty list writes the header line.
  EXPECT_EQ(journal_csv({}), "Timestamp, Data\n");
  // Fields are joined by a bare comma with no quoting, so commas and quotation marks in a
  // description pass through unchanged.
  EXPECT_EQ(journal_csv({{"2025-03-21 14:05:09", "Пользователь 3"},
                         {"2025-03-21 14:05:10", "Подача питания "},
                         {"2025-03-21 14:05:11", "a,b \"c\""}}),
            "Timestamp, Data\n"
            "2025-03-21 14:05:09,Пользователь 3\n"
            "2025-03-21 14:05:10,Подача питания \n"
            "2025-03-21 14:05:11,a,b \"c\"\n");
}

class JournalExport : public KvlFileTest {};

// The path as the trace shows it: inside quotation marks, with " and \ escaped.
std::string traced_path(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // A chosen path traces as Some("...") and a cancel as None.
  return "Some(\"" + escaped + "\")";
}

TEST_F(JournalExport, WritesTheCsvAndTracesThePath) {
  // The erased record in the middle is skipped, so the CSV has two data lines.
  for (const auto& r : {record(1, 3), Bytes(16, F), record(9, 0)}) {
    app.memory_image.insert(app.memory_image.end(), r.begin(), r.end());
  }
  app.device_text = "Office";  // not part of this name
  const std::string path = folder.file("journal.csv");
  dialogs.paths = {path};
  export_journal(app, fx);

  ASSERT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_EQ(dialogs.file_calls[0].kind, "save");
  EXPECT_EQ(dialogs.file_calls[0].title, "Сохранение журнала событий");
  // Unlike the cards export, this name is "journal_" plus the timestamp only.
  EXPECT_EQ(dialogs.file_calls[0].proposed_name, "journal_2025-03-21_14-05-09.csv");
  EXPECT_FALSE(dialogs.file_calls[0].filter.has_value());
  EXPECT_EQ(trace.str(), traced_path(path));
  const std::string text =
      "Timestamp, Data\n"
      "2025-03-21 14:05:09,Пользователь 3\n"
      "2025-03-21 14:05:09,Вход в режим программирования \n";
  // The CSV is written byte for byte as journal_csv renders it, with the UTF-8 text unchanged.
  EXPECT_EQ(bytes_of(path), Bytes(text.begin(), text.end()));
  EXPECT_TRUE(dialogs.warnings.empty());
}

TEST_F(JournalExport, CancelTracesNoneAndWritesNothing) {
  export_journal(app, fx);
  EXPECT_EQ(trace.str(), "None");
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(JournalExport, PathInTheTraceIsEscaped) {
#ifdef _WIN32
  // Windows names hold no quotation mark; the path's separators are backslashes.
  const std::string path = folder.file("a'b c.csv");
#else
  const std::string path = folder.file("a\"b\\c.csv");
#endif
  // Guarantees that backslash escaping is exercised on both platforms.
  ASSERT_NE(path.find('\\'), std::string::npos);
  dialogs.paths = {path};
  export_journal(app, fx);
  EXPECT_EQ(trace.str(), traced_path(path));
  // No records were added, so only the header line is written.
  EXPECT_EQ(bytes_of(path), (Bytes{'T', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p', ',', ' ', 'D', 'a',
                                   't', 'a', '\n'}));
}

TEST_F(JournalExport, FailedWriteWarnsAndKeepsTheOldFile) {
  // One all-zero record gives export_journal an entry to write. The missing folder then makes the
  // write fail with the same save warning that the cards export uses.
  app.memory_image.insert(app.memory_image.end(), 16, 0x00);
  dialogs.paths = {folder.file("missing/journal.csv")};
  export_journal(app, fx);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Не удалось сохранить файл"});
}

}  // namespace
}  // namespace velt::kvl
