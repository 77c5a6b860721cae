// The site registry's window: every handle and reader met on the site, the cards and their
// holders, the journal archive of all handles, and the revoke jobs of lost cards. It works on
// the registry the device work records in, stays open beside the main window, and asks its
// questions and chooses its files through the program's dialogs. A registry that cannot be
// opened is said so in the window; device work goes on regardless.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/registry/recorder.hpp"
#include "utils/registry/storage.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace velt::ui::qt {

inline constexpr const char* kRegistryCaption = "Реестр";
inline constexpr const char* kDevicesTabLabel = "Устройства";
inline constexpr const char* kCardsTabLabel = "Карты";
inline constexpr const char* kJournalTabLabel = "Журнал";
inline constexpr const char* kRevokeTabLabel = "Отзыв карты";

inline constexpr const char* kRefreshRegistryLabel = "Обновить";
inline constexpr const char* kHandleHistoryLabel = "История ручки";
inline constexpr const char* kReaderHistoryLabel = "История считывателя";
inline constexpr const char* kReaderNamePlaceholder = "Имя считывателя";
inline constexpr const char* kNameReaderLabel = "Назвать";
inline constexpr const char* kLoadProfileLabel = "Последний профиль в KV-R";
inline constexpr const char* kUidPlaceholder = "UID карты";
inline constexpr const char* kHolderPlaceholder = "Владелец";
inline constexpr const char* kAddCardLabel = "Добавить";
inline constexpr const char* kImportCardsLabel = "Импорт CSV";
inline constexpr const char* kExportCardsLabel = "Экспорт CSV";
inline constexpr const char* kWhereCardLabel = "Где записана карта";
inline constexpr const char* kRevokeLabel = "Отозвать";
inline constexpr const char* kAllHandlesOption = "Все ручки";
inline constexpr const char* kAllEventsOption = "Все события";
inline constexpr const char* kFromPlaceholder = "с (ДД.ММ.ГГГГ ЧЧ:ММ)";
inline constexpr const char* kToPlaceholder = "по (ДД.ММ.ГГГГ ЧЧ:ММ)";
inline constexpr const char* kCardOrHolderPlaceholder = "Карта или владелец";
inline constexpr const char* kApplyFilterLabel = "Показать";
inline constexpr const char* kExportJournalLabel = "Экспорт CSV";
inline constexpr const char* kRevokedMark = "ОТОЗВАНА";
inline constexpr const char* kNoRegistryFolderText =
    "Реестр устройств недоступен: у программы нет папки данных.";

// The question before a revoke job is made.
std::string revoke_question(const std::string& uid, const std::string& holder);

using SendMessage = std::function<void(const Message&)>;

class RegistryWindow : public QWidget {
 public:
  // `registry`: none when the program keeps no registry. `send` hands a message to the main
  // window (a reader's profile for the reader screen).
  RegistryWindow(registry::Recorder* registry, Dialogs& dialogs, LocalClock clock,
                 SendMessage send);

  // Reads the registry again and shows the window in front.
  void open();
  // Reads everything the tabs show from the registry again.
  void refresh();

  // For tests and screenshots.
  QTabWidget& tabs() { return *tabs_; }
  QLabel& status() { return *status_; }
  QTableWidget& handles_table() { return *handles_; }
  QTableWidget& readers_table() { return *readers_; }
  QTableWidget& history_table() { return *history_; }
  QTableWidget& cards_table() { return *cards_; }
  QTableWidget& where_table() { return *where_; }
  QTableWidget& journal_table() { return *journal_; }
  QTableWidget& jobs_table() { return *jobs_; }
  QTableWidget& job_handles_table() { return *job_handles_; }
  QTableWidget& seen_table() { return *seen_; }
  QComboBox& journal_handle() { return *journal_handle_; }
  QComboBox& journal_event() { return *journal_event_; }

 private:
  QWidget* devices_tab();
  QWidget* cards_tab();
  QWidget* journal_tab();
  QWidget* revoke_tab();

  // The storage, or none with the reason shown in the window.
  registry::Storage* store();
  // Shows a registry failure in the window (and nowhere else: the recorder has told it).
  void show_failure(const std::string& reason);

  void fill_devices();
  void fill_cards();
  void fill_journal();
  void fill_jobs();
  void fill_job_details();

  void show_handle_history();
  void show_reader_history();
  void name_reader();
  void load_profile();
  void holder_edited(int row, int column);
  void add_card();
  void import_cards();
  void export_cards();
  void where_card();
  void revoke(const std::string& uid);
  void export_journal();

  std::optional<std::int64_t> selected_handle() const;
  std::optional<std::int64_t> selected_reader() const;
  std::optional<std::string> selected_card() const;

  registry::Recorder* registry_;
  Dialogs& dialogs_;
  LocalClock clock_;
  SendMessage send_;
  bool filling_ = false;

  std::vector<registry::HandleSummary> handle_rows_;
  std::vector<registry::ReaderSummary> reader_rows_;
  std::vector<registry::Card> card_rows_;
  std::vector<registry::JournalRow> journal_rows_;
  std::vector<registry::Job> job_rows_;

  QLabel* status_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTableWidget* handles_ = nullptr;
  QTableWidget* readers_ = nullptr;
  QLabel* history_caption_ = nullptr;
  QTableWidget* history_ = nullptr;
  QLineEdit* reader_name_ = nullptr;
  QTableWidget* cards_ = nullptr;
  QLineEdit* new_uid_ = nullptr;
  QLineEdit* new_holder_ = nullptr;
  QLabel* where_caption_ = nullptr;
  QTableWidget* where_ = nullptr;
  QComboBox* journal_handle_ = nullptr;
  QLineEdit* journal_from_ = nullptr;
  QLineEdit* journal_to_ = nullptr;
  QComboBox* journal_event_ = nullptr;
  QLineEdit* journal_who_ = nullptr;
  QLabel* journal_note_ = nullptr;
  QTableWidget* journal_ = nullptr;
  QLineEdit* revoke_uid_ = nullptr;
  QTableWidget* jobs_ = nullptr;
  QTableWidget* job_handles_ = nullptr;
  QTableWidget* seen_ = nullptr;
};

}  // namespace velt::ui::qt
