// The KV-R cell record: one identifier profile of the reader, and its field-by-name editing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velt::kvr {

struct IdentifierType {
  enum class Kind : std::uint8_t {
    None,
    Khz125,
    MifareClassic,
    Iso15693,
    MifareDesfire,
    Ble,
    Unknown
  };
  Kind kind = Kind::None;
  std::uint8_t raw = 0;  // only meaningful for Unknown
  bool operator==(const IdentifierType&) const = default;
};

struct EncryptionMethod {
  enum class Kind : std::uint8_t { None, TripleDes, TripleK3Des, Aes128, Crypto1, Unknown };
  Kind kind = Kind::None;
  std::uint8_t raw = 0;  // only meaningful for Unknown
  bool operator==(const EncryptionMethod&) const = default;
};

enum class WiegandSpeed : std::uint8_t { Standard, X2, X4, X8 };

struct Khz125Data {
  bool emm_enabled = true;
  bool hid_enabled = true;
  bool indala_enabled = true;
  bool operator==(const Khz125Data&) const = default;
};

struct MifareClassicData {
  bool proximity_after_auth = false;
  bool output_from_secure = false;
  bool no_proximity_plus = false;
  bool drop_manufacturer_code = false;
  bool authentication = false;
  std::uint8_t block_number = 0;
  EncryptionMethod encryption;
  std::string key;
  bool operator==(const MifareClassicData&) const = default;
};

struct MifareDesfireData {
  bool proximity_after_auth = false;
  bool output_from_secure = false;
  bool no_proximity = false;
  bool drop_manufacturer_code = false;
  bool authentication = false;
  std::string aid;
  std::uint8_t fid = 0;
  EncryptionMethod encryption;
  std::string key;
  bool operator==(const MifareDesfireData&) const = default;
};

struct OtherData {
  bool operator==(const OtherData&) const = default;
};

// Variant order: Khz125, MifareClassic, MifareDesfire, Other.
using SpecificData = std::variant<Khz125Data, MifareClassicData, MifareDesfireData, OtherData>;

struct WriteCellData {
  std::uint8_t cell_number = 0;
  bool end_valid_cells = true;
  bool right_parity = false;
  bool invert_right_parity = false;
  WiegandSpeed speed = WiegandSpeed::Standard;
  bool invert_left_parity = false;
  bool left_parity = false;
  std::uint8_t start_byte_offset = 0;
  bool invert_code = false;
  std::uint8_t output_length_bits = 0;
  std::uint8_t osdp_address = 0;
  IdentifierType identifier_type;
  std::optional<std::string> name;
  SpecificData specific = OtherData{};
  bool operator==(const WriteCellData&) const = default;
};

}  // namespace velt::kvr

namespace velt::kvr {

// Display texts: "---", "125 кГц", ..., "Unknown (7)"; "None", "3DES", ...; "Standard", ...
std::string display_text(const IdentifierType& type);
std::string display_text(const EncryptionMethod& method);
std::string display_text(WiegandSpeed speed);

struct FieldDescriptor {
  std::string name;
  std::string label;
  std::string kind;  // "number", "bool", "select", "text"
  std::optional<std::vector<std::string>> options;
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  std::optional<std::size_t> max_length;
  bool operator==(const FieldDescriptor&) const = default;
};

WriteCellData new_cell(std::size_t position);
std::vector<FieldDescriptor> field_descriptors(const WriteCellData& cell, std::size_t position);
std::string field_value(const WriteCellData& cell, const std::string& name);
void update_field(WriteCellData& cell, const std::string& name, const std::string& text);
// Keeps the hexadecimal digits of `text`, in order, up to `limit` of them.
std::string hex_filter(const std::string& text, std::size_t limit);

// The reader holds at most this many cells.
inline constexpr std::size_t kMaxCells = 8;

// Whether a type is chosen: neither "---" nor the type code 0 that a file can give as
// {"Unknown": 0}, which the reader reads the same way.
bool has_identifier_type(const IdentifierType& type);

// Cells loaded from a file keep the list's rules whatever the file says: a type code 0 reads
// as no type chosen, each cell is numbered by its place in the list, and the end-of-list flag
// is set on the last cell only.
// One loaded cell into `position` of the list; false, with the list unchanged, outside it.
bool place_loaded_cell(std::vector<WriteCellData>& cells, std::size_t position, WriteCellData cell);
// The loaded cells replace the list; false, with the list unchanged, for more cells than the
// reader holds.
bool replace_with_loaded_cells(std::vector<WriteCellData>& cells,
                               std::vector<WriteCellData> loaded);

// The list operations of the cell table.
void add_cell(std::vector<WriteCellData>& cells, std::optional<std::size_t>& selected_cell,
              std::size_t& last_cell_index);
void remove_cell(std::vector<WriteCellData>& cells, std::optional<std::size_t>& selected_cell,
                 std::size_t& last_cell_index);

}  // namespace velt::kvr
