// Cell profile files: the exact text written, what the reader accepts and refuses, and the four
// import/export procedures against real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "update/kvr_profiles.hpp"
#include "utils/files.hpp"

namespace velt::kvr {
namespace {

namespace fs = std::filesystem;
using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;

// The unnamed 125 kHz cell at position 0, as the file layout is documented.
const std::string kKhz125Profile = R"({
  "cell_number": 0,
  "end_valid_cells": true,
  "right_parity": false,
  "invert_right_parity": false,
  "speed": "Standard",
  "invert_left_parity": false,
  "left_parity": false,
  "start_byte_offset": 0,
  "invert_code": false,
  "output_length_bits": 26,
  "osdp_address": 0,
  "identifier_type": "Khz125",
  "name": null,
  "specific": {
    "Khz125": {
      "emm_enabled": true,
      "hid_enabled": true,
      "indala_enabled": true
    }
  }
})";

// Builds the record that the documented example describes. Every field left unset keeps its
// default, and the example shows those defaults: cell 0, end_valid_cells true, every parity and
// invert flag false, Standard speed, address 0, a null name, and Khz125Data with all three readers
// enabled.
WriteCellData khz125_cell() {
  WriteCellData cell;
  cell.output_length_bits = 26;
  cell.identifier_type = IdentifierType{IdKind::Khz125};
  cell.specific = Khz125Data{};
  return cell;
}

// Sets nearly every field away from its default and gives a non-ASCII name. This checks the
// MifareClassic variant with a named encryption method in both the writer and the reader.
WriteCellData classic_cell() {
  WriteCellData cell;
  cell.cell_number = 1;
  cell.end_valid_cells = false;
  cell.right_parity = true;
  cell.speed = WiegandSpeed::X4;
  cell.start_byte_offset = 2;
  cell.output_length_bits = 34;
  cell.osdp_address = 200;
  cell.identifier_type = IdentifierType{IdKind::MifareClassic};
  cell.name = "Склад";
  MifareClassicData d;
  d.authentication = true;
  d.no_proximity_plus = true;
  d.block_number = 4;
  d.encryption = EncryptionMethod{EncKind::Crypto1};
  d.key = "A0A1A2A3A4A5";
  cell.specific = d;
  return cell;
}

// Uses the Unknown escape for both the identifier type (code 9) and the encryption method (code
// 7). The writer must put each one out as an {"Unknown": n} object rather than a name.
// output_length_bits stays 0 here.
WriteCellData desfire_cell() {
  WriteCellData cell;
  cell.cell_number = 2;
  cell.invert_code = true;
  cell.identifier_type = IdentifierType{IdKind::Unknown, 9};
  MifareDesfireData d;
  d.proximity_after_auth = true;
  d.no_proximity = true;
  d.aid = "F51230";
  d.fid = 255;
  d.encryption = EncryptionMethod{EncKind::Unknown, 7};
  d.key = "00112233445566778899AABBCCDDEEFF";
  cell.specific = d;
  return cell;
}

// Replaces only the first match of the pattern. If the pattern is missing, the failure names it
// and the text comes back unchanged. A stale pattern therefore shows up as its own failure, not as
// a puzzling result from the case that used it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- Writer ----------------------------------------------------------------------------------

TEST(ProfileWriter, DocumentedExampleByteForByte) {
  // Compares exact text: two-space indentation, the fixed key order, null for an absent name and
  // no trailing newline after the closing brace.
  EXPECT_EQ(cell_document(khz125_cell()), kKhz125Profile);
}

TEST(ProfileWriter, VariantsAndUnknownCodes) {
  // An all-cells document is a JSON array that nests each record one level deeper. Each record
  // keeps the same key order as a single-cell document.
  const std::string expected = R"([
  {
    "cell_number": 1,
    "end_valid_cells": false,
    "right_parity": true,
    "invert_right_parity": false,
    "speed": "X4",
    "invert_left_parity": false,
    "left_parity": false,
    "start_byte_offset": 2,
    "invert_code": false,
    "output_length_bits": 34,
    "osdp_address": 200,
    "identifier_type": "MifareClassic",
    "name": "Склад",
    "specific": {
      "MifareClassic": {
        "proximity_after_auth": false,
        "output_from_secure": false,
        "no_proximity_plus": true,
        "drop_manufacturer_code": false,
        "authentication": true,
        "block_number": 4,
        "encryption": "Crypto1",
        "key": "A0A1A2A3A4A5"
      }
    }
  },
  {
    "cell_number": 2,
    "end_valid_cells": true,
    "right_parity": false,
    "invert_right_parity": false,
    "speed": "Standard",
    "invert_left_parity": false,
    "left_parity": false,
    "start_byte_offset": 0,
    "invert_code": true,
    "output_length_bits": 0,
    "osdp_address": 0,
    "identifier_type": {
      "Unknown": 9
    },
    "name": null,
    "specific": {
      "MifareDesfire": {
        "proximity_after_auth": true,
        "output_from_secure": false,
        "no_proximity": true,
        "drop_manufacturer_code": false,
        "authentication": false,
        "aid": "F51230",
        "fid": 255,
        "encryption": {
          "Unknown": 7
        },
        "key": "00112233445566778899AABBCCDDEEFF"
      }
    }
  }
])";
  // An empty list is written as "[]", with no line break inside the brackets.
  EXPECT_EQ(all_cells_document({classic_cell(), desfire_cell()}), expected);
  EXPECT_EQ(all_cells_document({}), "[]");
}

TEST(ProfileWriter, OtherAndEscapes) {
  WriteCellData cell;
  cell.name = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "Офис";
  const std::string doc = cell_document(cell);
  // The expected text is spliced from three literals because a raw string would keep \x7f as four
  // characters instead of the single DEL byte.
  EXPECT_NE(doc.find(R"(  "name": "q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                     "\x7f"
                     R"(Офис",)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("  \"identifier_type\": \"None\",\n"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("  \"specific\": \"Other\"\n}"));
}

// Writing and then parsing must give back an equal record for each sample, including the
// all-default one. This shows the writer puts out every field the reader requires.
TEST(ProfileWriter, TextIsReadBackAsTheSameRecord) {
  for (const WriteCellData& cell :
       {khz125_cell(), classic_cell(), desfire_cell(), WriteCellData{}}) {
    auto back = parse_cell_document(cell_document(cell));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, cell);
  }
  WriteCellData odd;
  // A control character, a quote, a backslash and a two-byte UTF-8 letter must come back unchanged
  // after being escaped.
  odd.name = "\x01\"\\Ж";
  auto back = parse_cell_document(cell_document(odd));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, odd.name);
}

// ---- Reader ----------------------------------------------------------------------------------

TEST(ProfileReader, AcceptedDocuments) {
  // Each accepted document asserts different fields, so every case carries its own check instead
  // of one expected record.
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const WriteCellData&)> check;
  };
  // A record may also be a positional array in the object's key order. Traced through this one:
  // cell 3, end_valid_cells false, right_parity true, invert_right_parity false, speed X8,
  // invert_left_parity true, left_parity false, offset 5, invert_code false, length 58, address
  // 17, then the type, the name and the specific data. The Desfire array follows the same order:
  // proximity_after_auth, output_from_secure, no_proximity, drop_manufacturer_code,
  // authentication, aid, fid, encryption, key.
  const std::string record_array =
      R"([3, false, true, false, "X8", true, false, 5, false, 58, 17, "MifareDesfire", "A",
          {"MifareDesfire": [true, false, true, false, true, "00AB12", 3, "Aes128", "FF"]}])";
  // The unknown-key case hides a second "cell_number": 1 inside the ignored value. The result must
  // still equal the default cell with number 0, so keys nested under skipped values must not reach
  // the record.
  const Case cases[] = {
      {"documented example", kKhz125Profile,
       [](const WriteCellData& c) { EXPECT_EQ(c, khz125_cell()); }},
      {"keys in any order, white space anywhere",
       "\r\n\t {\"specific\" :\"Other\" , \"name\":\"x\",\"identifier_type\"\n:\"Ble\","
       "\"osdp_address\":1,\"output_length_bits\":2,\"invert_code\":true,\"start_byte_offset\":3,"
       "\"left_parity\":true,\"invert_left_parity\":false,\"speed\":\"X2\","
       "\"invert_right_parity\":true,\"right_parity\":false,\"end_valid_cells\":false,"
       "\"cell_number\":255} \n\t",
       [](const WriteCellData& c) {
         EXPECT_EQ(c.cell_number, 255);
         EXPECT_EQ(c.speed, WiegandSpeed::X2);
         EXPECT_EQ(c.identifier_type.kind, IdKind::Ble);
         EXPECT_EQ(c.name, "x");
         EXPECT_TRUE(c.invert_right_parity);
       }},
      {"name missing", replaced(kKhz125Profile, "  \"name\": null,\n", ""),
       [](const WriteCellData& c) { EXPECT_FALSE(c.name.has_value()); }},
      {"unknown keys at every level",
       replaced(replaced(kKhz125Profile, "\"cell_number\": 0,",
                         "\"cell_number\": 0, \"comment\": {\"a\": [1, {\"cell_number\": 1}]},"),
                "\"emm_enabled\": true,", "\"emm_enabled\": true, \"extra\": null,"),
       [](const WriteCellData& c) { EXPECT_EQ(c, khz125_cell()); }},
      {"variant field set as an array",
       replaced(kKhz125Profile, R"({
      "emm_enabled": true,
      "hid_enabled": true,
      "indala_enabled": true
    })",
                "[false, true, false]"),
       [](const WriteCellData& c) {
         // The three-element array fills emm_enabled, hid_enabled and indala_enabled in that
         // order.
         EXPECT_EQ(c.specific, (SpecificData{Khz125Data{false, true, false}}));
       }},
      {"record as an array", record_array,
       [](const WriteCellData& c) {
         EXPECT_EQ(c.cell_number, 3);
         EXPECT_EQ(c.speed, WiegandSpeed::X8);
         EXPECT_EQ(c.osdp_address, 17);
         EXPECT_EQ(c.name, "A");
         const auto& d = std::get<MifareDesfireData>(c.specific);
         EXPECT_EQ(d.aid, "00AB12");
         EXPECT_EQ(d.encryption.kind, EncKind::Aes128);
         EXPECT_TRUE(d.authentication);
       }},
      {"Unknown identifier type as its object",
       replaced(kKhz125Profile, "\"Khz125\",", "{\"Unknown\": 9},"),
       [](const WriteCellData& c) {
         EXPECT_EQ(c.identifier_type, (IdentifierType{IdKind::Unknown, 9}));
       }},
      {"key text kept as written",
       R"({"cell_number":0,"end_valid_cells":true,"right_parity":false,
           "invert_right_parity":false,"speed":"Standard","invert_left_parity":false,
           "left_parity":false,"start_byte_offset":0,"invert_code":false,
           "output_length_bits":0,"osdp_address":0,"identifier_type":"MifareClassic",
           "specific":{"MifareClassic":{"proximity_after_auth":false,
           "output_from_secure":false,"no_proximity_plus":false,
           "drop_manufacturer_code":false,"authentication":false,"block_number":15,
           "encryption":{"Unknown":200},"key":"zz-ключ"}}})",
       [](const WriteCellData& c) {
         // The key text is kept as written, even though it is not hex. An encryption code of 200
         // is still within the 0..255 range that Unknown codes allow.
         const auto& d = std::get<MifareClassicData>(c.specific);
         EXPECT_EQ(d.key, "zz-ключ");
         EXPECT_EQ(d.encryption, (EncryptionMethod{EncKind::Unknown, 200}));
       }},
  };
  // ASSERT_TRUE returns from the whole test, so the first document that fails to parse also skips
  // every case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cell = parse_cell_document(c.text);
    ASSERT_TRUE(cell) << cell.error();
    c.check(*cell);
  }
}

// The reader is strict. It refuses a byte-order mark, anything after the document, comments, and
// invalid or overlong UTF-8. It refuses lone surrogates, duplicate keys (even unknown ones), any
// number that is not a plain integer from 0 to 255, and names in the wrong case. It also refuses a
// record array missing the optional name and an array given to the single-cell reader.
TEST(ProfileReader, RefusedDocuments) {
  const std::string& p = kKhz125Profile;
  struct Case {
    const char* what;
    std::string text;
  };
  // The "specific missing" pattern also removes the comma before that key, so the text stays valid
  // JSON. The refusal must therefore come from the missing field and not from a syntax error.
  const Case cases[] = {
      {"empty text", ""},
      {"only white space", " \n "},
      {"byte-order mark", "\xEF\xBB\xBF" + p},
      {"text after the document", p + " x"},
      {"a second document", p + "\n{}"},
      {"NUL byte after the document", p + std::string(1, '\0') + "junk"},
      {"truncated", p.substr(0, p.size() - 1)},
      {"comment", "/* c */" + p},
      {"invalid UTF-8 in a string", replaced(p, "\"name\": null", "\"name\": \"\xC3\x28\"")},
      {"overlong UTF-8", replaced(p, "\"name\": null", "\"name\": \"\xC0\xAF\"")},
      {"lone surrogate escape", replaced(p, "\"name\": null", "\"name\": \"\\ud800\"")},
      {"raw control character in a string", replaced(p, "\"name\": null", "\"name\": \"a\tb\"")},
      {"specific missing", replaced(p,
                                    ",\n  \"specific\": {\n    \"Khz125\": {\n"
                                    "      \"emm_enabled\": true,\n      \"hid_enabled\": "
                                    "true,\n      \"indala_enabled\": true\n    }\n  }",
                                    "")},
      {"cell_number missing", replaced(p, "\"cell_number\": 0,", "")},
      {"variant field missing", replaced(p, "\"hid_enabled\": true,", "")},
      {"key given twice",
       replaced(p, "\"cell_number\": 0,", "\"cell_number\": 0, \"cell_number\": 0,")},
      {"unknown key given twice",
       replaced(p, "\"cell_number\": 0,", "\"x\": 1, \"x\": 1, \"cell_number\": 0,")},
      {"variant key given twice",
       replaced(p, "\"hid_enabled\": true,", "\"hid_enabled\": true, \"hid_enabled\": false,")},
      {"number above 255",
       replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": 256")},
      {"negative number", replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": -1")},
      {"fraction", replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": 26.5")},
      {"whole number written as a fraction",
       replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": 26.0")},
      {"exponent", replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": 2e1")},
      {"huge number",
       replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": 99999999999999999999")},
      {"number as text",
       replaced(p, "\"output_length_bits\": 26", "\"output_length_bits\": \"26\"")},
      {"bool as number", replaced(p, "\"right_parity\": false", "\"right_parity\": 0")},
      {"speed as display text lower case", replaced(p, "\"Standard\"", "\"standard\"")},
      {"speed as number", replaced(p, "\"Standard\"", "0")},
      {"type in wrong letter case",
       replaced(p, "\"identifier_type\": \"Khz125\"", "\"identifier_type\": \"khz125\"")},
      {"type as display text",
       replaced(p, "\"identifier_type\": \"Khz125\"", "\"identifier_type\": \"125 кГц\"")},
      {"Unknown as a plain string",
       replaced(p, "\"identifier_type\": \"Khz125\"", "\"identifier_type\": \"Unknown\"")},
      {"Unknown with another key", replaced(p, "\"identifier_type\": \"Khz125\"",
                                            "\"identifier_type\": {\"Unknown\": 9, \"x\": 1}")},
      {"Unknown code out of range",
       replaced(p, "\"identifier_type\": \"Khz125\"", "\"identifier_type\": {\"Unknown\": 300}")},
      {"named type as an object",
       replaced(p, "\"identifier_type\": \"Khz125\"", "\"identifier_type\": {\"Khz125\": null}")},
      {"name as number", replaced(p, "\"name\": null", "\"name\": 5")},
      {"specific as variant name only",
       "{\"cell_number\":0,\"end_valid_cells\":true,\"right_parity\":false,"
       "\"invert_right_parity\":false,\"speed\":\"Standard\",\"invert_left_parity\":false,"
       "\"left_parity\":false,\"start_byte_offset\":0,\"invert_code\":false,"
       "\"output_length_bits\":0,\"osdp_address\":0,\"identifier_type\":\"None\","
       "\"specific\":\"Khz125\"}"},
      {"specific with two variants",
       replaced(p, "\"Khz125\": {", "\"Other\": null, \"Khz125\": {")},
      {"specific naming an unknown variant", replaced(p, "\"Khz125\": {", "\"Ble\": {")},
      {"variant array too short", replaced(p, R"({
      "emm_enabled": true,
      "hid_enabled": true,
      "indala_enabled": true
    })",
                                           "[true, true]")},
      {"variant array too long", replaced(p, R"({
      "emm_enabled": true,
      "hid_enabled": true,
      "indala_enabled": true
    })",
                                          "[true, true, true, true]")},
      {"record array without the name",
       R"([0, true, false, false, "Standard", false, false, 0, false, 26, 0, "None", "Other"])"},
      {"all-cells document", "[" + p + "]"},
      {"a scalar", "42"},
  };
  // Each case only needs the result to hold an error. SCOPED_TRACE names the document whose parse
  // wrongly succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_cell_document(c.text));
  }
}

// Whitespace around the array and an empty array are both accepted. A bare record, a non-record
// element, a second document after the array and a byte-order mark are all refused.
TEST(ProfileReader, AllCellsDocuments) {
  auto two = parse_all_cells_document(" [ " + kKhz125Profile + ",\n" + kKhz125Profile + " ] ");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->size(), 2u);
  auto none = parse_all_cells_document("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const std::string& bad : {kKhz125Profile, "[" + kKhz125Profile + ", 1]",
                                 "[" + kKhz125Profile + "] []", std::string("\xEF\xBB\xBF[]")}) {
    EXPECT_FALSE(parse_all_cells_document(bad)) << bad;
  }
}

TEST(ProfileReader, DeepNestingUnderAnUnknownKeyIsHarmless) {
  // A value nested 100000 levels deep sits under an unknown key. Skipping it must neither refuse
  // the document nor change any field of the record.
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto cell = parse_cell_document(replaced(kKhz125Profile, "\"cell_number\": 0,",
                                           "\"cell_number\": 0, \"deep\": " + deep + ","));
  ASSERT_TRUE(cell) << cell.error();
  EXPECT_EQ(*cell, khz125_cell());
}

// A number beyond the range of a double refuses nothing when it stands under a key that is
// skipped anyway; the fields of the record keep their strict whole-number rules.
TEST(ProfileReader, NumbersOfAnySizeUnderUnknownKeysAreSkipped) {
  // 330 nines is far beyond the largest double (about 1.8e308), so this number cannot be held as a
  // double at all.
  const std::string digits330(330, '9');
  // Includes exponents above and below the double range, long integers and fractions, and such
  // numbers nested in arrays and objects. It also includes one used as an object key, where it is
  // only a string.
  const std::string skipped[] = {
      "1e400",
      "-1e400",
      "1E+400",
      "0.1e99999",
      "1e-400",
      digits330,
      "-" + digits330,
      digits330 + ".5",
      "[1e400, {\"y\": -1e999, \"z\": [" + digits330 + "]}]",
      "{\"1e400\": 1e400}",
  };
  // Each value goes under an unknown key twice: once at the top level and once inside the variant
  // object. The two documents are also read together as one all-cells document.
  for (const std::string& value : skipped) {
    // Only the first 40 characters go into the trace, so the 330-digit values do not flood the
    // failure output.
    SCOPED_TRACE(value.substr(0, 40));
    const std::string at_top = replaced(kKhz125Profile, "\"cell_number\": 0,",
                                        "\"cell_number\": 0, \"x\": " + value + ",");
    const std::string in_variant = replaced(kKhz125Profile, "\"emm_enabled\": true,",
                                            "\"emm_enabled\": true, \"x\": " + value + ",");
    for (const std::string& text : {at_top, in_variant}) {
      auto cell = parse_cell_document(text);
      ASSERT_TRUE(cell) << cell.error();
      EXPECT_EQ(*cell, khz125_cell());
    }
    auto cells = parse_all_cells_document("[" + at_top + ", " + in_variant + "]");
    ASSERT_TRUE(cells) << cells.error();
    EXPECT_EQ(*cells, (std::vector<WriteCellData>{khz125_cell(), khz125_cell()}));
  }

  // Known fields refuse them; malformed numbers stay malformed.
  const std::string refused[] = {
      replaced(kKhz125Profile, "\"output_length_bits\": 26", "\"output_length_bits\": 1e400"),
      replaced(kKhz125Profile, "\"output_length_bits\": 26",
               "\"output_length_bits\": " + digits330),
      replaced(kKhz125Profile, "\"cell_number\": 0", "\"cell_number\": -1e400"),
      replaced(kKhz125Profile, "\"Khz125\",", "{\"Unknown\": 1e400},"),
      replaced(kKhz125Profile, "\"emm_enabled\": true", "\"emm_enabled\": 1e400"),
      replaced(kKhz125Profile, "\"cell_number\": 0,", "\"cell_number\": 0, \"x\": 01e400,"),
      replaced(kKhz125Profile, "\"cell_number\": 0,", "\"cell_number\": 0, \"x\": 1.2.3,"),
      replaced(kKhz125Profile, "\"cell_number\": 0,", "\"cell_number\": 0, \"x\": 1e,"),
      replaced(kKhz125Profile, "\"cell_number\": 0,", "\"cell_number\": 0, \"x\": -,"),
      replaced(kKhz125Profile, "\"cell_number\": 0,", "\"cell_number\": 0, \"x\": 1e400 1,"),
  };
  // The first five put oversized numbers under known fields, which must refuse them. The last five
  // are malformed numbers under an unknown key: a leading zero, two points, an empty exponent, a
  // bare minus, and two values with no comma. Skipping does not excuse bad syntax.
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_cell_document(text)) << text.substr(0, 120);
  }

  // Text that looks like a number inside a string is read as written.
  auto named = parse_cell_document(
      replaced(kKhz125Profile, "\"name\": null", R"("name": "1e400 \"2.5\" -0.1e9")"));
  // Number-like text inside a string, including its escaped quotes, is kept exactly as written.
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, "1e400 \"2.5\" -0.1e9");
}

// ---- Proposed names --------------------------------------------------------------------------

TEST(ProfileNames, ProposedFileNames) {
  auto cell_with = [](IdentifierType type, std::optional<std::string> name) {
    WriteCellData cell;
    cell.identifier_type = type;
    cell.name = std::move(name);
    return cell;
  };
  struct Case {
    WriteCellData cell;
    std::size_t number;
    const char* expected;
  };
  const Case cases[] = {
      {cell_with({IdKind::None}, std::nullopt), 1, "cell_1_---.json"},
      {cell_with({IdKind::Khz125}, std::nullopt), 3, "cell_3_125_кГц.json"},
      {cell_with({IdKind::MifareDesfire}, "Офис"), 1, "Офис-MIFARE_DESFire.json"},
      {cell_with({IdKind::Unknown, 7}, std::nullopt), 1, "cell_1_Unknown_(7).json"},
      {cell_with({IdKind::MifareClassic}, std::nullopt), 1, "cell_1_MIFARE_Plus_Classic.json"},
      {cell_with({IdKind::Iso15693}, "a b"), 2, "a b-ISO_15693.json"},
      {cell_with({IdKind::Ble}, "a/b\\c:d*e?f\"g<h>i|j\tk"), 1, "a_b_c_d_e_f_g_h_i_j_k-BLE.json"},
      {cell_with({IdKind::Khz125}, ".."), 1, "_..-125_кГц.json"},
      {cell_with({IdKind::Khz125}, "."), 1, "_.-125_кГц.json"},
      {cell_with({IdKind::Khz125}, "../x"), 1, ".._x-125_кГц.json"},
      {cell_with({IdKind::Khz125}, ""), 1, "-125_кГц.json"},
      {cell_with({IdKind::Khz125}, "NUL"), 1, "NUL-125_кГц.json"},
      {cell_with({IdKind::Ble}, "con.txt"), 1, "_con.txt-BLE.json"},
      {cell_with({IdKind::Ble}, "Aux"), 1, "Aux-BLE.json"},
  };
  for (const Case& c : cases) {
    // The number is used exactly as passed. The callers below pass the position plus one.
    EXPECT_EQ(proposed_cell_file_name(c.cell, c.number), c.expected);
  }
}

// Repeated names are compared without regard to letter case, Cyrillic included. The second and
// third copies get " (2)" and " (3)" before the extension. The same name with a different type
// label is already distinct. The unnamed cell at position 6 is numbered 7, and the dash keeps it
// apart from the cell named "cell_7".
TEST(ProfileNames, PerCellNamesAreDistinctWhateverTheLetterCase) {
  auto named = [](std::optional<std::string> name, IdKind kind) {
    WriteCellData cell;
    cell.identifier_type = IdentifierType{kind};
    cell.name = std::move(name);
    return cell;
  };
  const std::vector<WriteCellData> cells = {
      named("Door", IdKind::Khz125),       named("door", IdKind::Khz125),
      named("DOOR", IdKind::Khz125),       named("Door", IdKind::Ble),
      named("Вход", IdKind::Iso15693),     named("ВХОД", IdKind::Iso15693),
      named(std::nullopt, IdKind::Khz125), named("cell_7", IdKind::Khz125),
  };
  EXPECT_EQ(per_cell_file_names(cells),
            (std::vector<std::string>{"Door-125_кГц.json", "door-125_кГц (2).json",
                                      "DOOR-125_кГц (3).json", "Door-BLE.json",
                                      "Вход-ISO_15693.json", "ВХОД-ISO_15693 (2).json",
                                      "cell_7_125_кГц.json", "cell_7-125_кГц.json"}));
}

// ---- Procedures ------------------------------------------------------------------------------

class TempDir {
 public:
  // The name joins a steady-clock stamp with a process-wide atomic counter. Two directories made
  // in the same clock tick, even from different threads, still get different names.
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("velt_profile_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  // Uses the error_code overload so the destructor never throws. A directory that cannot be
  // removed is simply left behind.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Takes and returns UTF-8 text, the form in which the fake dialogs hand paths to the procedures.
  // This lets names with Cyrillic letters be used directly.
  std::string file(const std::string& utf8_name) const {
    return path_to_utf8(path_ / path_from_utf8(utf8_name));
  }

 private:
  fs::path path_;
};

// Binary mode compares the file byte for byte. A file that cannot be opened reads as an empty
// string.
std::string slurp(const std::string& path_utf8) {
  std::ifstream in(path_from_utf8(path_utf8), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists only the top level. A set makes the comparison independent of the order in which the
// directory is iterated.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(path_to_utf8(entry.path().filename()));
  }
  return names;
}

// Members are built in declaration order. The backend must come before the link that wraps it, and
// the dialogs and trace must come before the Effects that refers to them. Reordering them would
// hand unbuilt objects to fx.
class Procedures : public ::testing::Test {
 protected:
  // The clock always returns a zeroed std::tm. The fixture starts with three cells, the first no
  // longer marked as ending the list, cell 1 selected and last_cell_index at 2.
  Procedures() : link(backend), fx{link, dialogs, [] { return std::tm{}; }, trace} {
    app.cells = {khz125_cell(), classic_cell(), desfire_cell()};
    app.cells[0].end_valid_cells = false;
    app.selected_cell = 1;
    app.last_cell_index = 2;
  }

  // ASSERT inside a void helper returns only from the helper. The calling test goes on even if the
  // file was not written.
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(write_file_atomically(path, text, FileAccess::Default));
  }
  // Every file dialog in these procedures is expected to have an empty title and the JSON filter.
  // Only the kind and the proposed name differ between calls.
  void expect_json_file_call(std::size_t index, const std::string& kind,
                             const std::string& proposed = "") {
    ASSERT_LT(index, dialogs.file_calls.size());
    const auto& call = dialogs.file_calls[index];
    EXPECT_EQ(call.kind, kind);
    EXPECT_EQ(call.title, "");
    EXPECT_EQ(call.proposed_name, proposed);
    EXPECT_EQ(call.filter, (FileFilter{"JSON", "json"}));
  }

  testing::FakeBackend backend;
  Link link;
  testing::FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx;
  App app;
  TempDir dir;
};

// Each position uses two queued paths, one for the save dialog and one for the open dialog. The
// original numbers 0, 1 and 2 match their positions, so the import, which numbers by position,
// restores an equal record.
TEST_F(Procedures, ExportThenImportGivesTheSameRecord) {
  for (std::size_t p = 0; p < app.cells.size(); ++p) {
    SCOPED_TRACE(p);
    const WriteCellData original = app.cells[p];
    const std::string path = dir.file("cell " + std::to_string(p) + " Ж.json");
    dialogs.paths = {path, path};
    export_cell(app, p, fx);
    EXPECT_EQ(slurp(path), cell_document(original));
    app.cells[p] = WriteCellData{};
    import_cell(app, p, fx);
    EXPECT_EQ(app.cells[p], original);
  }
  // File calls alternate save and open. The unnamed first cell is proposed as cell_1, and the
  // named second cell as "Склад-MIFARE_Plus_Classic.json".
  expect_json_file_call(0, "save", "cell_1_125_кГц.json");
  expect_json_file_call(1, "open");
  expect_json_file_call(2, "save", "Склад-MIFARE_Plus_Classic.json");
  EXPECT_TRUE(dialogs.warnings.empty());
  // Three exported files and nothing else shows that the atomic write leaves no temporary file
  // behind.
  EXPECT_EQ(listing(dir.path()).size(), 3u);  // no temporary files left behind
}

// Position 3 lies past the three cells, so no dialog opens. A cancelled save opens one dialog but
// writes nothing and shows no warning.
TEST_F(Procedures, ExportCellCancelledOrOutsideTheList) {
  const auto before = listing(dir.path());
  export_cell(app, 3, fx);
  EXPECT_TRUE(dialogs.file_calls.empty());
  dialogs.paths = {std::nullopt};
  export_cell(app, 0, fx);
  EXPECT_EQ(dialogs.file_calls.size(), 1u);
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(listing(dir.path()), before);
}

// Both paths point into a subfolder that does not exist, so both writes fail. Each export kind
// reports its own warning. The single-file export proposes all_cells.json.
TEST_F(Procedures, WriteFailuresAreReported) {
  const std::string nowhere = dir.file("missing/sub/x.json");
  dialogs.paths = {nowhere};
  export_cell(app, 0, fx);
  dialogs.export_mode_answers = {ExportMode::SingleFile};
  dialogs.paths = {nowhere};
  export_all_cells(app, fx);
  EXPECT_EQ(dialogs.warnings, (std::vector<std::string>{"Ошибка экспорта профиля ячейки",
                                                        "Ошибка экспорта всех ячеек"}));
  expect_json_file_call(1, "save", "all_cells.json");
}

// The stored record says cell 5, but the import numbers it 2 after its place. At the last place
// the file's end-of-list flag true is kept. The selection stays on cell 1.
TEST_F(Procedures, ImportCellTakesThePositionAndKeepsTheRest) {
  WriteCellData stored = classic_cell();
  stored.cell_number = 5;
  stored.end_valid_cells = true;
  const std::string path = dir.file("five.json");
  write(path, cell_document(stored));
  dialogs.paths = {path};
  import_cell(app, 2, fx);
  EXPECT_EQ(app.cells[2].cell_number, 2);
  EXPECT_TRUE(app.cells[2].end_valid_cells);
  EXPECT_EQ(app.cells[2].name, "Склад");
  EXPECT_EQ(app.selected_cell, 1u);
  EXPECT_TRUE(dialogs.warnings.empty());

  // Into the first place, the file's end-of-list flag gives way to the list's, and a type code
  // 0 reads as no type.
  stored.identifier_type = IdentifierType{IdKind::Unknown, 0};
  write(path, cell_document(stored));
  dialogs.paths = {path};
  import_cell(app, 0, fx);
  EXPECT_EQ(app.cells[0].cell_number, 0);
  EXPECT_FALSE(app.cells[0].end_valid_cells);
  EXPECT_TRUE(app.cells[2].end_valid_cells);
  EXPECT_EQ(app.cells[0].identifier_type, IdentifierType{});
  EXPECT_TRUE(dialogs.warnings.empty());

  // A position outside the list discards the record silently.
  const auto cells = app.cells;
  dialogs.paths = {path};
  // The path is still taken from the dialog queue, but nothing changes and no warning appears.
  import_cell(app, 7, fx);
  EXPECT_EQ(app.cells, cells);
  EXPECT_TRUE(dialogs.warnings.empty());
}

// The cases cover a truncated document, an all-cells document given to the single import and the
// other way round, a file over the size cap, and a missing file. Each must give exactly one
// warning for its procedure and leave the cells and the selection as they were.
TEST_F(Procedures, FailedImportsWarnAndChangeNothing) {
  const std::string garbage = dir.file("garbage.json");
  write(garbage, "{\"cell_number\": ");
  const std::string all = dir.file("all.json");
  write(all, all_cells_document(app.cells));
  const std::string one = dir.file("one.json");
  write(one, cell_document(khz125_cell()));
  // Over the size cap: a valid profile padded with white space past 1 MiB.
  const std::string huge = dir.file("huge.json");
  // Whitespace alone would still parse, so the padding shows the size check refuses the file
  // before any parsing.
  write(huge, cell_document(khz125_cell()) + std::string(kMaxProfileSize, ' '));
  const std::string missing = dir.file("missing.json");

  const App before = app;
  struct Case {
    std::string path;
    bool all;
    const char* warning;
  };
  const Case cases[] = {
      {garbage, false, "Ошибка импорта профиля ячейки"},
      {all, false, "Ошибка импорта профиля ячейки"},
      {huge, false, "Ошибка импорта профиля ячейки"},
      {missing, false, "Ошибка импорта профиля ячейки"},
      {garbage, true, "Ошибка импорта всех ячеек"},
      {one, true, "Ошибка импорта всех ячеек"},
      {huge, true, "Ошибка импорта всех ячеек"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Warnings are cleared for each case, so each case is checked for exactly one warning of its
    // own.
    dialogs.warnings.clear();
    dialogs.paths = {c.path};
    if (c.all) {
      import_all_cells(app, fx);
    } else {
      import_cell(app, 0, fx);
    }
    EXPECT_EQ(dialogs.warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(app.cells, before.cells);
    EXPECT_EQ(app.selected_cell, before.selected_cell);
  }
}

// Each cancelled import still opens its own open dialog, but makes no change and shows no warning.
TEST_F(Procedures, CancelledImportsDoNothing) {
  const App before = app;
  dialogs.paths = {std::nullopt, std::nullopt};
  import_cell(app, 0, fx);
  import_all_cells(app, fx);
  EXPECT_EQ(app.cells, before.cells);
  EXPECT_EQ(app.selected_cell, before.selected_cell);
  EXPECT_TRUE(dialogs.warnings.empty());
  expect_json_file_call(0, "open");
  expect_json_file_call(1, "open");
}

// The file's numbers and end-of-list flags are not the list's: every cell is numbered by its
// place and only the last one ends the list, whatever the file says.
TEST_F(Procedures, ImportAllRenumbersMarksTheLastAndSelectsTheFirst) {
  // All eight records claim number 4 and say they end the list, except the last. After import the
  // numbers must be 0 to 7 and only index 7 may end the list.
  std::vector<WriteCellData> eight(8, classic_cell());
  for (auto& cell : eight) {
    cell.cell_number = 4;
    cell.end_valid_cells = true;
  }
  eight[7].end_valid_cells = false;
  eight[3].identifier_type = IdentifierType{IdKind::Unknown, 0};
  const std::string path = dir.file("eight.json");
  write(path, all_cells_document(eight));
  // Confirms that the writer really put out {"Unknown": 0}, so the import is fed type code 0 and
  // not a missing type.
  ASSERT_NE(slurp(path).find("\"Unknown\": 0"), std::string::npos);
  // Clearing the selection first makes the import's choice of cell 0 visible.
  app.selected_cell.reset();
  dialogs.paths = {path};
  import_all_cells(app, fx);
  ASSERT_EQ(app.cells.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(app.cells[i].cell_number, i);
    EXPECT_EQ(app.cells[i].end_valid_cells, i == 7) << i;
  }
  // {"Unknown": 0} is no type chosen: the save asks for one instead of sending code 0.
  EXPECT_EQ(app.cells[3].identifier_type, IdentifierType{});
  EXPECT_EQ(app.selected_cell, 0u);
  EXPECT_EQ(app.last_cell_index, 7u);
  EXPECT_TRUE(dialogs.warnings.empty());
}

// Cells past the eighth could be neither shown nor saved: such a file is refused whole.
TEST_F(Procedures, ImportAllOfMoreThanEightCellsIsRefused) {
  const std::string path = dir.file("nine.json");
  write(path, all_cells_document(std::vector<WriteCellData>(9, classic_cell())));
  const App before = app;
  dialogs.paths = {path};
  import_all_cells(app, fx);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Ошибка импорта всех ячеек"});
  EXPECT_EQ(app.cells, before.cells);
  EXPECT_EQ(app.selected_cell, before.selected_cell);
  EXPECT_EQ(app.last_cell_index, before.last_cell_index);
}

// An empty array empties the list and clears the selection. last_cell_index keeps its old value of
// 2 and is not worked out again from the empty list.
TEST_F(Procedures, ImportAllOfAnEmptyArrayClearsTheSelection) {
  const std::string path = dir.file("empty.json");
  write(path, " [ ] ");
  dialogs.paths = {path};
  import_all_cells(app, fx);
  EXPECT_TRUE(app.cells.empty());
  EXPECT_FALSE(app.selected_cell.has_value());
  EXPECT_EQ(app.last_cell_index, 2u);
  EXPECT_TRUE(dialogs.warnings.empty());
}

// An app with no cells never asks for the export mode.
TEST_F(Procedures, ExportAllAsksOnlyWhenThereAreCells) {
  App empty;
  export_all_cells(empty, fx);
  EXPECT_EQ(dialogs.export_mode_asked, 0);

  // With no answer queued, the fake treats the question as cancelled, so no file dialog follows.
  export_all_cells(app, fx);  // no answer queued: Cancel
  EXPECT_EQ(dialogs.export_mode_asked, 1);
  EXPECT_TRUE(dialogs.file_calls.empty());

  // SingleFile leads to a save dialog and FilePerCell leads to a folder dialog. Both are
  // cancelled, so the directory stays empty.
  dialogs.export_mode_answers = {ExportMode::SingleFile, ExportMode::FilePerCell};
  dialogs.paths = {std::nullopt, std::nullopt};
  export_all_cells(app, fx);
  export_all_cells(app, fx);
  ASSERT_EQ(dialogs.file_calls.size(), 2u);
  EXPECT_EQ(dialogs.file_calls[1].kind, "folder");
  // The folder chooser knows it is for profiles: it starts where profiles were last put.
  EXPECT_EQ(dialogs.file_calls[1].filter, (FileFilter{"JSON", "json"}));
  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_TRUE(listing(dir.path()).empty());
}

// The file must hold exactly what all_cells_document makes, and parsing it again must give back
// the three cells.
TEST_F(Procedures, ExportAllIntoOneFile) {
  const std::string path = dir.file("all_cells.json");
  dialogs.export_mode_answers = {ExportMode::SingleFile};
  dialogs.paths = {path};
  export_all_cells(app, fx);
  expect_json_file_call(0, "save", "all_cells.json");
  EXPECT_EQ(slurp(path), all_cells_document(app.cells));
  auto back = parse_all_cells_document(slurp(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, app.cells);
}

// The file names follow the per-cell naming rules. The slashes in "../../escape" become
// underscores, ".." gains a leading underscore, and the unnamed cell at position 2 becomes cell_3.
// Only "out" in the parent directory shows nothing was written outside the chosen folder.
TEST_F(Procedures, ExportEachCellStaysInsideTheChosenFolder) {
  const fs::path target = dir.path() / "out";
  fs::create_directories(target);
  app.cells = {khz125_cell(), khz125_cell(), classic_cell(), khz125_cell(), khz125_cell()};
  app.cells[1].name = "..";
  app.cells[2].name.reset();
  app.cells[3].name = "../../escape";
  app.cells[4].name = "Офис";
  dialogs.export_mode_answers = {ExportMode::FilePerCell};
  dialogs.paths = {path_to_utf8(target)};
  export_all_cells(app, fx);

  EXPECT_TRUE(dialogs.warnings.empty());
  EXPECT_EQ(listing(target),
            (std::set<std::string>{"cell_1_125_кГц.json", "_..-125_кГц.json",
                                   "cell_3_MIFARE_Plus_Classic.json", ".._.._escape-125_кГц.json",
                                   "Офис-125_кГц.json"}));
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out"});
  EXPECT_EQ(slurp(path_to_utf8(target / path_from_utf8("cell_3_MIFARE_Plus_Classic.json"))),
            cell_document(app.cells[2]));
}

// The first file is written. The second name is taken by a folder, so the export asks once, is
// allowed to replace, and the write still fails. It stops there with one warning, so the third
// cell's file is never made.
TEST_F(Procedures, ExportEachStopsAtTheFirstFailure) {
  // A folder standing where the second file should go makes that write fail.
  fs::create_directories(dir.path() / path_from_utf8("Склад-MIFARE_Plus_Classic.json"));
  dialogs.export_mode_answers = {ExportMode::FilePerCell, ExportMode::FilePerCell};
  dialogs.paths = {path_to_utf8(dir.path()), dir.file("no such folder")};
  // The folder's name is taken, so the export asks first; replacing is allowed.
  dialogs.yes_no_answers = {true};
  export_all_cells(app, fx);
  EXPECT_EQ(dialogs.questions.size(), 1u);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Ошибка экспорта ячеек по отдельности"});
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"cell_1_125_кГц.json", "Склад-MIFARE_Plus_Classic.json"}));

  // The second call uses the second FilePerCell answer and a folder that does not exist, so it
  // fails with a second warning.
  export_all_cells(app, fx);
  EXPECT_EQ(dialogs.warnings.size(), 2u);
}

// A profile file of either form gives the cells to save, numbered by their place.
TEST(ParseProfile, TakesOneCellOrAList) {
  WriteCellData one;
  one.identifier_type = {IdentifierType::Kind::Ble};
  one.cell_number = 5;
  auto single = parse_profile(cell_document(one));
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->size(), 1u);

  std::vector<WriteCellData> three(3, one);
  auto list = parse_profile("  \n" + all_cells_document(three));
  ASSERT_TRUE(list) << list.error();
  number_cells(*list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].cell_number, 2);

  // An incomplete record inside an array and an empty object are refused in either form.
  EXPECT_FALSE(parse_profile("[{\"cell_number\": 0}]"));
  EXPECT_FALSE(parse_profile("{}"));
}

}  // namespace
}  // namespace velt::kvr
