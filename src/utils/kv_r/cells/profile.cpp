#include "utils/kv_r/cells/profile.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "utils/files.hpp"

namespace velt::kvr {

namespace {

using IdKind = IdentifierType::Kind;
using EncKind = EncryptionMethod::Kind;
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

template <class T>
using Parsed = Result<T, std::string>;

// Key order of the record and of each variant's field set; an array form lists the values in
// this order.
constexpr std::array<std::string_view, 14> kCellKeys = {"cell_number",  "end_valid_cells",
                                                        "right_parity", "invert_right_parity",
                                                        "speed",        "invert_left_parity",
                                                        "left_parity",  "start_byte_offset",
                                                        "invert_code",  "output_length_bits",
                                                        "osdp_address", "identifier_type",
                                                        "name",         "specific"};
constexpr std::array<std::string_view, 3> kKhz125Keys = {"emm_enabled", "hid_enabled",
                                                         "indala_enabled"};
constexpr std::array<std::string_view, 8> kClassicKeys = {
    "proximity_after_auth", "output_from_secure", "no_proximity_plus", "drop_manufacturer_code",
    "authentication",       "block_number",       "encryption",        "key"};
constexpr std::array<std::string_view, 9> kDesfireKeys = {"proximity_after_auth",
                                                          "output_from_secure",
                                                          "no_proximity",
                                                          "drop_manufacturer_code",
                                                          "authentication",
                                                          "aid",
                                                          "fid",
                                                          "encryption",
                                                          "key"};

// Variant names as the files spell them, indexed by the enumerations' codes.
constexpr std::array<std::string_view, 6> kTypeNames = {
    "None", "Khz125", "MifareClassic", "Iso15693", "MifareDesfire", "Ble"};
constexpr std::array<std::string_view, 5> kMethodNames = {"None", "TripleDes", "TripleK3Des",
                                                          "Aes128", "Crypto1"};
constexpr std::array<std::string_view, 4> kSpeedNames = {"Standard", "X2", "X4", "X8"};
constexpr std::string_view kUnknownName = "Unknown";
constexpr std::string_view kOtherName = "Other";

// ---- Writing ---------------------------------------------------------------------------------

OrderedJson to_json(const IdentifierType& type) {
  if (type.kind == IdKind::Unknown) return OrderedJson{{kUnknownName, type.raw}};
  return kTypeNames[static_cast<std::size_t>(type.kind)];
}

OrderedJson to_json(const EncryptionMethod& method) {
  if (method.kind == EncKind::Unknown) return OrderedJson{{kUnknownName, method.raw}};
  return kMethodNames[static_cast<std::size_t>(method.kind)];
}

OrderedJson to_json(const Khz125Data& d) {
  OrderedJson fields = OrderedJson::object();
  fields["emm_enabled"] = d.emm_enabled;
  fields["hid_enabled"] = d.hid_enabled;
  fields["indala_enabled"] = d.indala_enabled;
  return OrderedJson{{"Khz125", std::move(fields)}};
}

OrderedJson to_json(const MifareClassicData& d) {
  OrderedJson fields = OrderedJson::object();
  fields["proximity_after_auth"] = d.proximity_after_auth;
  fields["output_from_secure"] = d.output_from_secure;
  fields["no_proximity_plus"] = d.no_proximity_plus;
  fields["drop_manufacturer_code"] = d.drop_manufacturer_code;
  fields["authentication"] = d.authentication;
  fields["block_number"] = d.block_number;
  fields["encryption"] = to_json(d.encryption);
  fields["key"] = d.key;
  return OrderedJson{{"MifareClassic", std::move(fields)}};
}

OrderedJson to_json(const MifareDesfireData& d) {
  OrderedJson fields = OrderedJson::object();
  fields["proximity_after_auth"] = d.proximity_after_auth;
  fields["output_from_secure"] = d.output_from_secure;
  fields["no_proximity"] = d.no_proximity;
  fields["drop_manufacturer_code"] = d.drop_manufacturer_code;
  fields["authentication"] = d.authentication;
  fields["aid"] = d.aid;
  fields["fid"] = d.fid;
  fields["encryption"] = to_json(d.encryption);
  fields["key"] = d.key;
  return OrderedJson{{"MifareDesfire", std::move(fields)}};
}

OrderedJson to_json(const OtherData&) {
  return kOtherName;
}

OrderedJson to_json(const WriteCellData& cell) {
  OrderedJson j = OrderedJson::object();
  j["cell_number"] = cell.cell_number;
  j["end_valid_cells"] = cell.end_valid_cells;
  j["right_parity"] = cell.right_parity;
  j["invert_right_parity"] = cell.invert_right_parity;
  j["speed"] = kSpeedNames[static_cast<std::size_t>(cell.speed)];
  j["invert_left_parity"] = cell.invert_left_parity;
  j["left_parity"] = cell.left_parity;
  j["start_byte_offset"] = cell.start_byte_offset;
  j["invert_code"] = cell.invert_code;
  j["output_length_bits"] = cell.output_length_bits;
  j["osdp_address"] = cell.osdp_address;
  j["identifier_type"] = to_json(cell.identifier_type);
  j["name"] = cell.name ? OrderedJson(*cell.name) : OrderedJson(nullptr);
  j["specific"] = std::visit([](const auto& d) { return to_json(d); }, cell.specific);
  return j;
}

// Two-space indent, ": " after keys, "[]" for an empty array, no final line break; control
// characters escaped with lower-case \u00xx, everything else written as UTF-8. Bytes that are
// not UTF-8 (possible only in a name typed through a broken input) become U+FFFD rather than
// aborting the write.
std::string layout(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- Reading ---------------------------------------------------------------------------------

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True when `token` is exactly one number as JSON writes it.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && is_digit(token[i])) ++i;
    return i > start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (i >= n || !digits()) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// An integer without fraction or exponent, of at most 20 digits: always a finite number to the
// parser, kept as written.
bool is_plain_integer(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  return token.size() <= 20 && std::all_of(token.begin(), token.end(), is_digit);
}

// The parser refuses the whole document for one number beyond the range of a double (1e400, a
// 330-digit integer) before its callback could skip the value, even under a key that is to be
// skipped. No field of a cell takes anything but a whole number from 0 to 255, so every number
// other than a plain integer is read as the fraction 0.5: a field of the record refuses it
// just as it refused the number written, and under an unknown key it is skipped like any
// value. Strings are copied untouched, and so is anything that is not a well-formed number,
// so a broken document stays broken.
std::string with_fractions_for_wide_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      out += c;
      ++i;
    } else if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() &&
             std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      const std::string_view token = text.substr(i, end - i);
      if (is_json_number(token) && !is_plain_integer(token)) {
        out += "0.5";
      } else {
        out.append(token);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Parses the text as one JSON value and nothing after it. The parser itself would skip a
// byte-order mark, stop at a NUL byte and keep one of two equal keys; all three are refused
// here.
Parsed<Json> parse_json(std::string_view original) {
  if (original.starts_with("\xEF\xBB\xBF")) return fail(std::string("byte-order mark"));
  if (original.find('\0') != std::string_view::npos) return fail(std::string("NUL byte"));
  if (!valid_utf8(original)) return fail(std::string("invalid UTF-8"));
  const std::string text = with_fractions_for_wide_numbers(original);

  std::vector<std::unordered_set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(std::string("not a JSON document"));
  if (duplicate) return fail(std::string("duplicate key"));
  return j;
}

Parsed<std::uint8_t> read_byte(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
  } else if (v.is_number_integer()) {
    // Only "-0" lands here inside the range.
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  }
  return fail(std::string("expected an integer 0 to 255"));
}

Parsed<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(std::string("expected true or false"));
  return v.get<bool>();
}

Parsed<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(std::string("expected a string"));
  return v.get<std::string>();
}

// A unit variant: exactly one of `names`, letter case included.
template <std::size_t N>
Parsed<std::size_t> read_variant_name(const Json& v, const std::array<std::string_view, N>& names) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (s == names[i]) return i;
    }
  }
  return fail(std::string("unknown variant"));
}

// {"Unknown": code}, with that one key only.
Parsed<std::uint8_t> read_unknown_code(const Json& v) {
  if (!v.is_object() || v.size() != 1 || !v.contains(kUnknownName)) {
    return fail(std::string("unknown variant"));
  }
  return read_byte(v.at(kUnknownName));
}

Parsed<IdentifierType> read_identifier_type(const Json& v) {
  if (v.is_object()) {
    auto code = read_unknown_code(v);
    if (!code) return fail(code.error());
    return IdentifierType{IdKind::Unknown, *code};
  }
  auto index = read_variant_name(v, kTypeNames);
  if (!index) return fail(index.error());
  return IdentifierType{static_cast<IdKind>(*index)};
}

Parsed<EncryptionMethod> read_encryption(const Json& v) {
  if (v.is_object()) {
    auto code = read_unknown_code(v);
    if (!code) return fail(code.error());
    return EncryptionMethod{EncKind::Unknown, *code};
  }
  auto index = read_variant_name(v, kMethodNames);
  if (!index) return fail(index.error());
  return EncryptionMethod{static_cast<EncKind>(*index)};
}

Parsed<WiegandSpeed> read_speed(const Json& v) {
  auto index = read_variant_name(v, kSpeedNames);
  if (!index) return fail(index.error());
  return static_cast<WiegandSpeed>(*index);
}

// The fields of a record or of a variant, given either as an object (any order, unknown keys
// skipped) or as an array of exactly the values in field order. The first failure is kept and
// every later read is skipped.
class FieldReader {
 public:
  FieldReader(const Json& source, std::span<const std::string_view> keys)
      : source_(source), keys_(keys) {
    if (source.is_array()) {
      if (source.size() != keys.size()) error_ = "wrong number of values";
    } else if (!source.is_object()) {
      error_ = "expected an object or an array";
    }
  }

  const std::optional<std::string>& error() const { return error_; }

  // The value of field `index`; none when it is missing (an object without the key).
  const Json* find(std::size_t index) {
    if (error_) return nullptr;
    if (source_.is_array()) return &source_[index];
    const auto it = source_.find(keys_[index]);
    return it == source_.end() ? nullptr : &*it;
  }

  template <class T, class Read>
  void read(std::size_t index, T& out, Read read_value) {
    if (error_) return;
    const Json* v = find(index);
    if (v == nullptr) {
      error_ = "missing \"" + std::string(keys_[index]) + "\"";
      return;
    }
    auto value = read_value(*v);
    if (!value) {
      error_ = "\"" + std::string(keys_[index]) + "\": " + value.error();
      return;
    }
    out = std::move(*value);
  }

 private:
  const Json& source_;
  std::span<const std::string_view> keys_;
  std::optional<std::string> error_;
};

Parsed<std::optional<std::string>> read_name(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(std::string("expected a string or null"));
  return std::optional<std::string>(v.get<std::string>());
}

template <class T>
Parsed<T> finish(const FieldReader& r, T value) {
  if (r.error()) return fail(*r.error());
  return value;
}

Parsed<SpecificData> read_khz125(const Json& v) {
  FieldReader r(v, kKhz125Keys);
  Khz125Data d;
  r.read(0, d.emm_enabled, read_bool);
  r.read(1, d.hid_enabled, read_bool);
  r.read(2, d.indala_enabled, read_bool);
  return finish<SpecificData>(r, d);
}

Parsed<SpecificData> read_classic(const Json& v) {
  FieldReader r(v, kClassicKeys);
  MifareClassicData d;
  r.read(0, d.proximity_after_auth, read_bool);
  r.read(1, d.output_from_secure, read_bool);
  r.read(2, d.no_proximity_plus, read_bool);
  r.read(3, d.drop_manufacturer_code, read_bool);
  r.read(4, d.authentication, read_bool);
  r.read(5, d.block_number, read_byte);
  r.read(6, d.encryption, read_encryption);
  r.read(7, d.key, read_string);
  return finish<SpecificData>(r, std::move(d));
}

Parsed<SpecificData> read_desfire(const Json& v) {
  FieldReader r(v, kDesfireKeys);
  MifareDesfireData d;
  r.read(0, d.proximity_after_auth, read_bool);
  r.read(1, d.output_from_secure, read_bool);
  r.read(2, d.no_proximity, read_bool);
  r.read(3, d.drop_manufacturer_code, read_bool);
  r.read(4, d.authentication, read_bool);
  r.read(5, d.aid, read_string);
  r.read(6, d.fid, read_byte);
  r.read(7, d.encryption, read_encryption);
  r.read(8, d.key, read_string);
  return finish<SpecificData>(r, std::move(d));
}

// "Other", or an object with exactly one key naming the variant.
Parsed<SpecificData> read_specific(const Json& v) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == kOtherName) return SpecificData{OtherData{}};
    return fail(std::string("unknown variant"));
  }
  if (!v.is_object() || v.size() != 1) return fail(std::string("unknown variant"));
  const auto only = v.begin();
  const std::string& name = only.key();
  const Json& fields = only.value();
  if (name == "Khz125") return read_khz125(fields);
  if (name == "MifareClassic") return read_classic(fields);
  if (name == "MifareDesfire") return read_desfire(fields);
  return fail(std::string("unknown variant"));
}

Parsed<WriteCellData> read_cell(const Json& v) {
  FieldReader r(v, kCellKeys);
  WriteCellData c;
  r.read(0, c.cell_number, read_byte);
  r.read(1, c.end_valid_cells, read_bool);
  r.read(2, c.right_parity, read_bool);
  r.read(3, c.invert_right_parity, read_bool);
  r.read(4, c.speed, read_speed);
  r.read(5, c.invert_left_parity, read_bool);
  r.read(6, c.left_parity, read_bool);
  r.read(7, c.start_byte_offset, read_byte);
  r.read(8, c.invert_code, read_bool);
  r.read(9, c.output_length_bits, read_byte);
  r.read(10, c.osdp_address, read_byte);
  r.read(11, c.identifier_type, read_identifier_type);
  // Only the name may be left out of the object form.
  if (!r.error() && (v.is_array() || v.contains("name"))) {
    r.read(12, c.name, read_name);
  }
  r.read(13, c.specific, read_specific);
  return finish(r, std::move(c));
}

// ---- Files -----------------------------------------------------------------------------------

// The type part of a proposed name: spaces become "_".
std::string type_part(const IdentifierType& type) {
  std::string text = display_text(type);
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

bool holds_key(const WriteCellData& cell) {
  return std::visit(
      [](const auto& d) {
        if constexpr (requires { d.key; }) {
          return !d.key.empty();
        } else {
          return false;
        }
      },
      cell.specific);
}

}  // namespace

std::string cell_document(const WriteCellData& cell) {
  return layout(to_json(cell));
}

std::string all_cells_document(const std::vector<WriteCellData>& cells) {
  OrderedJson array = OrderedJson::array();
  for (const WriteCellData& cell : cells) array.push_back(to_json(cell));
  return layout(array);
}

Result<WriteCellData, std::string> parse_cell_document(std::string_view text) {
  try {
    auto j = parse_json(text);
    if (!j) return fail(j.error());
    return read_cell(*j);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<std::vector<WriteCellData>, std::string> parse_all_cells_document(std::string_view text) {
  try {
    auto j = parse_json(text);
    if (!j) return fail(j.error());
    if (!j->is_array()) return fail(std::string("expected an array of cells"));
    std::vector<WriteCellData> cells;
    cells.reserve(j->size());
    for (const Json& element : *j) {
      auto cell = read_cell(element);
      if (!cell) return fail("cell " + std::to_string(cells.size()) + ": " + cell.error());
      cells.push_back(std::move(*cell));
    }
    return cells;
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

std::string proposed_cell_file_name(const WriteCellData& cell, std::size_t number) {
  std::string head;
  if (cell.name) {
    head = *cell.name;
    // A name made only of dots would give a hidden file, and one day perhaps a "." or ".."
    // component; a leading "_" keeps it an ordinary visible name.
    if (!head.empty() && head.find_first_not_of('.') == std::string::npos) head = "_" + head;
  } else {
    head = "cell_" + std::to_string(number);
  }
  const char* separator = cell.name ? "-" : "_";
  return safe_file_name(head + separator + type_part(cell.identifier_type) + ".json");
}

std::vector<std::string> per_cell_file_names(const std::vector<WriteCellData>& cells) {
  std::vector<std::string> names;
  names.reserve(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    names.push_back(proposed_cell_file_name(cells[k], k + 1));
  }
  return distinct_file_names(names);
}

FileAccess profile_file_access(std::span<const WriteCellData> cells) {
  return std::any_of(cells.begin(), cells.end(), holds_key) ? FileAccess::OwnerOnly
                                                            : FileAccess::Default;
}

Result<std::string, std::string> read_profile_text(const std::string& path) {
  // read_file looks at the size before reading anything.
  auto bytes = read_file(path, kMaxProfileSize);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

bool is_plain_file_name(const std::string& name) {
  const std::filesystem::path p = path_from_utf8(name);
  return !name.empty() && name != "." && name != ".." && !p.has_root_path() &&
         !p.has_parent_path() && p.filename() == p;
}

Result<std::vector<WriteCellData>, std::string> parse_profile(std::string_view text) {
  // A document that starts as an array is a list of cells; anything else is read as one cell.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') return parse_all_cells_document(text);
  auto cell = parse_cell_document(text);
  if (!cell) return fail(cell.error());
  return std::vector<WriteCellData>{std::move(cell.value())};
}

void number_cells(std::vector<WriteCellData>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i].cell_number = static_cast<std::uint8_t>(i);
  }
}

}  // namespace velt::kvr
