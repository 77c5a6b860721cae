// The whole program state and the messages that change it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/device_kind.hpp"
#include "utils/kv_r/cells/cell.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt {

inline constexpr const char* kTitle = "Программа настройки устройств VELT, v2.0, 2025";

// PNG bytes shared by every copy of the state.
using Picture = std::shared_ptr<const Bytes>;

// Where the memory image came from: the handle it was read from (port and device text), or the
// backup it was opened from, with 0x0000-0x0FFF of that handle as read. An upload compares the
// handle it writes to with that region. Edits and file imports change the image, not where it
// came from.
struct ImageSource {
  std::optional<std::string> port;
  std::optional<std::string> device_text;
  // 0x0000-0x0FFF as read (4096 bytes).
  Bytes region;
  // When it was read, local time ("2025-03-21 14:05:09").
  std::string read_at;
  // The backup's file name, when the image was opened from one.
  std::optional<std::string> backup_file;
  // The site registry's handle the region was recorded as, when it was read in this run.
  std::optional<std::int64_t> registry_handle;
  bool operator==(const ImageSource&) const = default;
};

struct App {
  std::optional<std::size_t> selected_cell;
  std::vector<std::string> ports;
  Bytes memory_image;
  std::string admin_pin_text;
  std::string time_text;
  std::vector<std::vector<std::string>> option_lists;
  std::string encryption_key_text;
  std::vector<kvr::WriteCellData> cells;
  std::size_t last_cell_index = 0;
  std::optional<std::string> selected_port;
  std::optional<std::string> device_name;
  std::optional<std::string> device_text;
  Picture logo;
  OsdpSettings osdp_settings;
  std::array<bool, 8> cell_status{};
  bool keep_alive = false;
  // The folder automatic memory backups are kept in; empty keeps none.
  std::string backup_folder;
  // A backup that could not be written is told once per run; later ones only reach the trace.
  bool backup_warning_shown = false;
  bool connected = false;
  bool khz125_on = false;
  std::uint8_t kvl_tab = 2;
  std::optional<DeviceKind> device_kind;
  // Ports given on the command line, which the system may not list: offered first on every
  // listing, the one at start-up and each "Обновить".
  std::vector<std::string> given_ports;
  // None until a dump succeeds in this run: the image is then only the start-up content.
  std::optional<ImageSource> image_source;
  // A users or settings file was imported into the image since the last successful dump.
  bool image_from_file = false;
  // The site registry's word on the handle last read (cleared when another port is chosen):
  // the cards of the revoke jobs waiting for it, and whether it has no name yet (its text
  // record is empty).
  std::vector<std::string> pending_revokes;
  bool handle_unnamed = false;
  // Records waiting in the local outbox for a registry server that did not answer.
  std::size_t registry_waiting = 0;
};

// The start-up memory image: 16 bytes 0x00, then 4080 bytes 0xFF.
Bytes initial_memory_image();
// The port pick list: the given ports, then the listed ones not among them. A failed listing
// offers the given ports followed by `none_found`.
std::vector<std::string> offered_ports(const std::vector<std::string>& given,
                                       std::optional<std::vector<std::string>> listed,
                                       const char* none_found);
// The four lists of KV-L setting choices.
std::vector<std::vector<std::string>> initial_option_lists();

namespace kvl {
struct CardEdited {
  std::size_t row = 0;
  bool is_uid = false;
  std::string text;
  bool operator==(const CardEdited&) const = default;
};
struct SettingsUpdate {
  std::size_t index = 0;
  std::string option;
  bool operator==(const SettingsUpdate&) const = default;
};
struct AdminPasswdEdited {
  std::string text;
  bool operator==(const AdminPasswdEdited&) const = default;
};
#define VELT_EMPTY_MESSAGE(Name)                  \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }
VELT_EMPTY_MESSAGE(SettingsTab);
VELT_EMPTY_MESSAGE(JournalTab);
VELT_EMPTY_MESSAGE(CardsTab);
VELT_EMPTY_MESSAGE(MemDump);
VELT_EMPTY_MESSAGE(ExportJournal);
VELT_EMPTY_MESSAGE(ExportCards);
VELT_EMPTY_MESSAGE(ImportCards);
VELT_EMPTY_MESSAGE(ExportSettings);
VELT_EMPTY_MESSAGE(ImportSettings);
VELT_EMPTY_MESSAGE(MemUpload);
VELT_EMPTY_MESSAGE(TimeSync);
struct CustomDataChange {
  std::string text;
  bool operator==(const CustomDataChange&) const = default;
};
VELT_EMPTY_MESSAGE(SaveCustomData);
// "Отозвать карты": the registry's pending revoke jobs of the handle carried out on it.
VELT_EMPTY_MESSAGE(RevokeCards);
}  // namespace kvl

using KvLMessage =
    std::variant<kvl::CardEdited, kvl::SettingsUpdate, kvl::AdminPasswdEdited, kvl::SettingsTab,
                 kvl::JournalTab, kvl::CardsTab, kvl::MemDump, kvl::ExportJournal, kvl::ExportCards,
                 kvl::ImportCards, kvl::ExportSettings, kvl::ImportSettings, kvl::MemUpload,
                 kvl::TimeSync, kvl::CustomDataChange, kvl::SaveCustomData, kvl::RevokeCards>;

namespace kvr {
struct BaudrateSelected {
  std::string text;
  bool operator==(const BaudrateSelected&) const = default;
};
struct AddrSet {
  std::string text;
  bool operator==(const AddrSet&) const = default;
};
VELT_EMPTY_MESSAGE(ToggleKHz);
VELT_EMPTY_MESSAGE(AddCell);
VELT_EMPTY_MESSAGE(RemoveCell);
struct SetCell {
  std::size_t index = 0;
  bool operator==(const SetCell&) const = default;
};
VELT_EMPTY_MESSAGE(ToggleEncryption);
struct EncryptionKeyChange {
  std::string text;
  bool operator==(const EncryptionKeyChange&) const = default;
};
struct UpdateField {
  std::string name;
  std::string value;
  bool operator==(const UpdateField&) const = default;
};
VELT_EMPTY_MESSAGE(SaveCells);
VELT_EMPTY_MESSAGE(ReadData);
VELT_EMPTY_MESSAGE(SaveData);
VELT_EMPTY_MESSAGE(ClearCells);
VELT_EMPTY_MESSAGE(DeleteAllCells);
struct ImportCell {
  std::size_t index = 0;
  bool operator==(const ImportCell&) const = default;
};
struct ExportCell {
  std::size_t index = 0;
  bool operator==(const ExportCell&) const = default;
};
VELT_EMPTY_MESSAGE(ImportAllCells);
VELT_EMPTY_MESSAGE(ExportAllCells);
VELT_EMPTY_MESSAGE(Test);
}  // namespace kvr

using KvRMessage =
    std::variant<kvr::BaudrateSelected, kvr::AddrSet, kvr::ToggleKHz, kvr::AddCell, kvr::RemoveCell,
                 kvr::SetCell, kvr::ToggleEncryption, kvr::EncryptionKeyChange, kvr::UpdateField,
                 kvr::SaveCells, kvr::ReadData, kvr::SaveData, kvr::ClearCells, kvr::DeleteAllCells,
                 kvr::ImportCell, kvr::ExportCell, kvr::ImportAllCells, kvr::ExportAllCells,
                 kvr::Test>;

namespace msg {
VELT_EMPTY_MESSAGE(PingKeepAlive);
VELT_EMPTY_MESSAGE(ToggleKeepAlive);
struct SerialChoice {
  std::string port;
  bool operator==(const SerialChoice&) const = default;
};
VELT_EMPTY_MESSAGE(RefreshPorts);
struct SetDevice {
  DeviceKind kind = DeviceKind::KvL;
  bool operator==(const SetDevice&) const = default;
};
struct KvR {
  KvRMessage message;
  bool operator==(const KvR&) const = default;
};
struct KvL {
  KvLMessage message;
  bool operator==(const KvL&) const = default;
};
// The "Журнал обмена" button: show the exchange log window.
VELT_EMPTY_MESSAGE(ShowExchangeLog);
// The "Резервные копии" button: the list of automatic memory backups.
VELT_EMPTY_MESSAGE(ShowBackups);
// The "Реестр" button: the site registry's window.
VELT_EMPTY_MESSAGE(ShowRegistry);
// A profile kept in the site registry (the cells last written to a reader) loaded into the
// reader screen, as the import of a whole profile loads a file.
struct LoadRegistryProfile {
  std::string profile;
  bool operator==(const LoadRegistryProfile&) const = default;
};
}  // namespace msg

#undef VELT_EMPTY_MESSAGE

using Message =
    std::variant<msg::PingKeepAlive, msg::ToggleKeepAlive, msg::SerialChoice, msg::RefreshPorts,
                 msg::SetDevice, msg::KvR, msg::KvL, msg::ShowExchangeLog, msg::ShowBackups,
                 msg::ShowRegistry, msg::LoadRegistryProfile>;

}  // namespace velt
