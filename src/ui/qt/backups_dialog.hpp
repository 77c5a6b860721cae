// The list of automatic memory backups: newest first, time, device text, port and size, shown
// only for the connected handle unless the operator unticks that; "Открыть" picks the backup
// to load, "Показать в папке" shows the folder that holds it.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/backups.hpp"

class QCheckBox;
class QPushButton;
class QTableWidget;

namespace velt::ui::qt {

inline constexpr const char* kBackupsCaption = "Резервные копии";
inline constexpr const char* kOnlyConnectedLabel = "Только подключённая ручка";
inline constexpr const char* kOpenBackupLabel = "Открыть";
inline constexpr const char* kShowInFolderLabel = "Показать в папке";
inline constexpr const char* kCloseBackupsLabel = "Закрыть";

// "32768 байт"
std::string backup_size_text(std::uintmax_t size);

// Shows `folder` in the system's file manager, with `file` in it selected where the system
// can do that (Windows).
void show_in_file_manager(const std::string& folder, const std::optional<std::string>& file);
using ShowFolder =
    std::function<void(const std::string& folder, const std::optional<std::string>& file)>;

class BackupsDialog : public QDialog {
 public:
  // `show_folder` carries out "Показать в папке" (a test watches it instead).
  BackupsDialog(std::vector<backups::Entry> entries, std::optional<backups::Handle> connected,
                std::string folder, ShowFolder show_folder = show_in_file_manager);

  // The position in the entries of the backup "Открыть" chose; none until then.
  std::optional<std::size_t> chosen() const { return chosen_; }

  QTableWidget& table() { return *table_; }
  QCheckBox& only_connected() { return *only_connected_; }
  QPushButton& open_button() { return *open_; }
  QPushButton& show_button() { return *show_; }

 private:
  void fill();
  std::optional<std::size_t> selected() const;
  void open_selected();
  void show_in_folder();
  void update_buttons();

  std::vector<backups::Entry> entries_;
  std::optional<backups::Handle> connected_;
  std::string folder_;
  ShowFolder show_folder_;
  // The entry each shown row stands for.
  std::vector<std::size_t> rows_;
  std::optional<std::size_t> chosen_;
  QCheckBox* only_connected_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* show_ = nullptr;
};

}  // namespace velt::ui::qt
