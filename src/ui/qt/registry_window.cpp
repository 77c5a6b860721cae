/*
 * Shows the site registry in four tabs: devices, cards, journal and revocations, in that order.
 * Every fill and every action gets the storage through store(), which puts a red failure line
 * above the tabs and returns null when there is no recorder or no storage. Each table is filled
 * from a row vector in the same order, so a table row index is also an index into handle_rows_,
 * reader_rows_, card_rows_, journal_rows_ or job_rows_. Actions write to storage and then refill
 * the tables they affect. Loading a profile is sent as a message through send_, and file choices
 * and questions go through dialogs_.
 */
#include "ui/qt/registry_window.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <utility>

#include "utils/display_time.hpp"
#include "utils/files.hpp"
#include "utils/kv_l/journal.hpp"
#include "utils/port_name.hpp"
#include "utils/registry/csv.hpp"
#include "utils/registry/journal_filter.hpp"
#include "utils/registry/records.hpp"
#include "utils/registry/revoke.hpp"

namespace velt::ui::qt {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 640;

constexpr const char* kCardsFileName = "cards.csv";
constexpr const char* kJournalFileName = "journal.csv";
constexpr const char* kNoProfileText = "Для этого считывателя в реестре нет сохранённых ячеек.";
constexpr const char* kBadUidText =
    "Неверный UID карты: нужны шестнадцатеричные цифры, по две на байт (например 04A1B2C3).";
constexpr const char* kUnnamedReader = "без имени";
constexpr const char* kWholeRead = "вся память";
constexpr const char* kRegionRead = "0x0000-0x0FFF";
constexpr const char* kNoWhereText =
    "Карта не записана ни в одной ручке (по их последнему чтению).";

const FileFilter kCsvFilter{"CSV", "csv"};

// Passes the byte length explicitly, so the whole string is converted and no terminating NUL is
// needed.
QString qstr(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// The flags leave out ItemIsEditable. Because of this, in the cards table, where edit triggers are
// on, only the holder column can be edited, since it gets its own editable item.
QTableWidgetItem* cell(const std::string& text) {
  auto* item = new QTableWidgetItem(qstr(text));
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return item;
}

// Shared setup: whole-row single selection, no editing, no row numbers and the last column
// stretched. The cards table turns editing back on afterwards.
QTableWidget* table(QWidget* parent, const QStringList& headers) {
  auto* t = new QTableWidget(parent);
  t->setColumnCount(static_cast<int>(headers.size()));
  t->setHorizontalHeaderLabels(headers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->verticalHeader()->setVisible(false);
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

// Column c gets texts[c]. Callers pass one text per column of the table.
void set_row(QTableWidget& t, int row, const std::vector<std::string>& texts) {
  for (std::size_t c = 0; c < texts.size(); ++c)
    t.setItem(row, static_cast<int>(c), cell(texts[c]));
}

// The row selected in `t`, or none.
std::optional<std::size_t> selected_row(const QTableWidget& t, std::size_t rows) {
  // currentRow can stay on a row after the selection is cleared, so the row must also be selected.
  // `rows` rejects a table row with no matching vector entry. For example, currentRow 2 with rows
  // 2 gives none.
  const int row = t.currentRow();
  if (row < 0 || static_cast<std::size_t>(row) >= rows) return std::nullopt;
  if (!t.selectionModel()->isRowSelected(row, QModelIndex())) return std::nullopt;
  return static_cast<std::size_t>(row);
}

QPushButton* push(QWidget* parent, const char* label) {
  return new QPushButton(QString::fromUtf8(label), parent);
}

QLabel* caption(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A value outside the three listed kinds falls through to an empty text.
const char* write_kind_text(registry::ReaderWriteKind kind) {
  switch (kind) {
    case registry::ReaderWriteKind::SaveCells:
      return "сохранение ячеек";
    case registry::ReaderWriteKind::ClearCells:
      return "очистка ячеек";
    case registry::ReaderWriteKind::OsdpWrite:
      return "запись настроек OSDP";
  }
  return "";
}

// Positions are zero-based and shown counting from one, separated by commas. For example, {0, 3}
// gives "1, 4", and an empty list gives a dash.
std::string numbers_from_one(const std::vector<std::size_t>& positions) {
  std::string out;
  for (std::size_t p : positions) out += (out.empty() ? "" : ", ") + std::to_string(p + 1);
  return out.empty() ? "—" : out;
}

std::string reader_shown_name(const registry::ReaderSummary& r) {
  return r.name.empty() ? kUnnamedReader : r.name;
}

std::string status_time(const registry::JobStatus& s) {
  return display_time(s.time);
}

// A backup by its file name: the folder is the program's backups folder.
std::string backup_name(const std::optional<std::string>& file) {
  // No file gives a dash. Otherwise only the last path component is shown, for example
  // "/data/backups/a.bin" gives "a.bin".
  if (!file) return "—";
  return path_to_utf8(path_from_utf8(*file).filename());
}

}  // namespace

// The holder appears in brackets only when it is known. The note says the removal happens at each
// handle when it is next connected and read.
std::string revoke_question(const std::string& uid, const std::string& holder) {
  std::string text = "Отозвать карту ";
  text += uid;
  if (!holder.empty()) text += " (" + holder + ")";
  text +=
      "?\n\nКарта будет удалена из каждой ручки, где она записана, когда ручку подключат и "
      "прочитают.";
  return text;
}

// `registry` may be null; store() reports that case on the first fill. The tabs are added in a
// fixed order because revoke() switches to index 3, the revoke tab.
RegistryWindow::RegistryWindow(registry::Recorder* registry, Dialogs& dialogs, LocalClock clock,
                               SendMessage send)
    : registry_(registry), dialogs_(dialogs), clock_(std::move(clock)), send_(std::move(send)) {
  setWindowTitle(QString::fromUtf8(kRegistryCaption));
  resize(kWidth, kHeight);
  // A window beside the main one: left open on its own, it does not keep the program running.
  setAttribute(Qt::WA_QuitOnClose, false);

  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color: #b00000"));
  // Hidden until a failure. refresh() hides it again before refilling.
  status_->hide();
  tabs_ = new QTabWidget(this);
  auto* refresh_button = push(tabs_, kRefreshRegistryLabel);
  QObject::connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
  // The refresh button sits in the tab bar's corner, so it can be reached from every tab.
  tabs_->setCornerWidget(refresh_button, Qt::TopRightCorner);
  tabs_->addTab(devices_tab(), QString::fromUtf8(kDevicesTabLabel));
  tabs_->addTab(cards_tab(), QString::fromUtf8(kCardsTabLabel));
  tabs_->addTab(journal_tab(), QString::fromUtf8(kJournalTabLabel));
  tabs_->addTab(revoke_tab(), QString::fromUtf8(kRevokeTabLabel));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(tabs_, 1);
}

// --- Building the tabs -----------------------------------------------------------------------

QWidget* RegistryWindow::devices_tab() {
  auto* tab = new QWidget(this);
  handles_ = table(tab, {QStringLiteral("Ручка"), QStringLiteral("Порт"),
                         QStringLiteral("Последнее чтение"), QStringLiteral("Чтений"),
                         QStringLiteral("Записей журнала"), QStringLiteral("Резервная копия")});
  readers_ = table(tab, {QStringLiteral("Считыватель"), QStringLiteral("Порт"),
                         QStringLiteral("Адрес OSDP"), QStringLiteral("Последняя запись"),
                         QStringLiteral("Записей"), QStringLiteral("Идентификация")});
  // Starts with no columns. show_handle_history and show_reader_history each set their own column
  // count and headers on this one table.
  history_ = table(tab, {});
  history_caption_ = caption(tab, "История");

  auto* handle_history = push(tab, kHandleHistoryLabel);
  auto* reader_history = push(tab, kReaderHistoryLabel);
  reader_name_ = new QLineEdit(tab);
  reader_name_->setPlaceholderText(QString::fromUtf8(kReaderNamePlaceholder));
  auto* name = push(tab, kNameReaderLabel);
  auto* load = push(tab, kLoadProfileLabel);
  QObject::connect(handle_history, &QPushButton::clicked, this, [this] { show_handle_history(); });
  QObject::connect(handles_, &QTableWidget::cellDoubleClicked, this,
                   [this] { show_handle_history(); });
  QObject::connect(reader_history, &QPushButton::clicked, this, [this] { show_reader_history(); });
  QObject::connect(readers_, &QTableWidget::cellDoubleClicked, this,
                   [this] { show_reader_history(); });
  // Puts the selected reader's stored name into the edit field, or empties the field when nothing
  // is selected, so naming starts from the current name.
  QObject::connect(readers_, &QTableWidget::itemSelectionChanged, this, [this] {
    const auto at = selected_row(*readers_, reader_rows_.size());
    reader_name_->setText(at ? qstr(reader_rows_[*at].name) : QString());
  });
  QObject::connect(name, &QPushButton::clicked, this, [this] { name_reader(); });
  QObject::connect(reader_name_, &QLineEdit::returnPressed, this, [this] { name_reader(); });
  QObject::connect(load, &QPushButton::clicked, this, [this] { load_profile(); });

  auto* handle_buttons = new QHBoxLayout;
  handle_buttons->addWidget(handle_history);
  handle_buttons->addStretch(1);
  auto* reader_buttons = new QHBoxLayout;
  reader_buttons->addWidget(reader_history);
  reader_buttons->addWidget(reader_name_, 1);
  reader_buttons->addWidget(name);
  reader_buttons->addWidget(load);

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(caption(tab, "Ручки"));
  layout->addWidget(handles_, 3);
  layout->addLayout(handle_buttons);
  layout->addWidget(caption(tab, "Считыватели"));
  layout->addWidget(readers_, 2);
  layout->addLayout(reader_buttons);
  layout->addWidget(history_caption_);
  layout->addWidget(history_, 3);
  return tab;
}

QWidget* RegistryWindow::cards_tab() {
  auto* tab = new QWidget(this);
  cards_ = table(tab, {QStringLiteral("UID"), QStringLiteral("Владелец")});
  // The holder is typed in place.
  cards_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed);
  // cellChanged also fires when fill_cards sets items. holder_edited ignores those through
  // filling_.
  QObject::connect(cards_, &QTableWidget::cellChanged, this,
                   [this](int row, int column) { holder_edited(row, column); });
  where_ = table(tab, {QStringLiteral("Ручка"), QStringLiteral("Ячейка"), QStringLiteral("Чтение"),
                       QStringLiteral("Порт")});
  where_caption_ = caption(tab, kWhereCardLabel);

  new_uid_ = new QLineEdit(tab);
  new_uid_->setPlaceholderText(QString::fromUtf8(kUidPlaceholder));
  new_holder_ = new QLineEdit(tab);
  new_holder_->setPlaceholderText(QString::fromUtf8(kHolderPlaceholder));
  auto* add = push(tab, kAddCardLabel);
  auto* import = push(tab, kImportCardsLabel);
  auto* export_csv = push(tab, kExportCardsLabel);
  auto* where = push(tab, kWhereCardLabel);
  auto* revoke_card = push(tab, kRevokeLabel);
  QObject::connect(add, &QPushButton::clicked, this, [this] { add_card(); });
  QObject::connect(new_holder_, &QLineEdit::returnPressed, this, [this] { add_card(); });
  QObject::connect(import, &QPushButton::clicked, this, [this] { import_cards(); });
  QObject::connect(export_csv, &QPushButton::clicked, this, [this] { export_cards(); });
  QObject::connect(where, &QPushButton::clicked, this, [this] { where_card(); });
  QObject::connect(revoke_card, &QPushButton::clicked, this, [this] {
    if (const auto uid = selected_card()) revoke(*uid);
  });

  auto* add_row = new QHBoxLayout;
  add_row->addWidget(new_uid_, 1);
  add_row->addWidget(new_holder_, 2);
  add_row->addWidget(add);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(where);
  buttons->addWidget(revoke_card);
  buttons->addStretch(1);
  buttons->addWidget(import);
  buttons->addWidget(export_csv);

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(cards_, 3);
  layout->addLayout(add_row);
  layout->addLayout(buttons);
  layout->addWidget(where_caption_);
  layout->addWidget(where_, 2);
  return tab;
}

QWidget* RegistryWindow::journal_tab() {
  auto* tab = new QWidget(this);
  journal_handle_ = new QComboBox(tab);
  journal_event_ = new QComboBox(tab);
  // Item data -1 means every event. fill_journal sets typed.code only for data >= 0, and each
  // event code is stored as its int value.
  journal_event_->addItem(QString::fromUtf8(kAllEventsOption), -1);
  for (Byte code : kvl::kEventCodes) {
    journal_event_->addItem(QString::fromUtf8(kvl::event_name(code)), static_cast<int>(code));
  }
  journal_from_ = new QLineEdit(tab);
  journal_from_->setPlaceholderText(QString::fromUtf8(kFromPlaceholder));
  journal_to_ = new QLineEdit(tab);
  journal_to_->setPlaceholderText(QString::fromUtf8(kToPlaceholder));
  journal_who_ = new QLineEdit(tab);
  journal_who_->setPlaceholderText(QString::fromUtf8(kCardOrHolderPlaceholder));
  auto* apply = push(tab, kApplyFilterLabel);
  auto* export_csv = push(tab, kExportJournalLabel);
  journal_note_ = caption(tab, "");
  journal_ =
      table(tab, {QStringLiteral("Время"), QStringLiteral("Ручка"), QStringLiteral("Событие"),
                  QStringLiteral("Карта"), QStringLiteral("Владелец"), QStringLiteral("Отзыв")});

  // Enter in any text field applies the filter. The combo boxes apply it on `activated`, which Qt
  // emits only for the user's choice, so the refill in fill_devices does not start a query.
  for (QLineEdit* field : {journal_from_, journal_to_, journal_who_}) {
    QObject::connect(field, &QLineEdit::returnPressed, this, [this] { fill_journal(); });
  }
  QObject::connect(journal_handle_, &QComboBox::activated, this, [this] { fill_journal(); });
  QObject::connect(journal_event_, &QComboBox::activated, this, [this] { fill_journal(); });
  QObject::connect(apply, &QPushButton::clicked, this, [this] { fill_journal(); });
  QObject::connect(export_csv, &QPushButton::clicked, this, [this] { export_journal(); });

  auto* first = new QHBoxLayout;
  first->addWidget(journal_handle_, 2);
  first->addWidget(journal_event_, 2);
  first->addWidget(journal_who_, 2);
  auto* second = new QHBoxLayout;
  second->addWidget(journal_from_, 1);
  second->addWidget(journal_to_, 1);
  second->addWidget(apply);
  second->addWidget(export_csv);
  auto* layout = new QVBoxLayout(tab);
  layout->addLayout(first);
  layout->addLayout(second);
  layout->addWidget(journal_note_);
  layout->addWidget(journal_, 1);
  return tab;
}

QWidget* RegistryWindow::revoke_tab() {
  auto* tab = new QWidget(this);
  revoke_uid_ = new QLineEdit(tab);
  revoke_uid_->setPlaceholderText(QString::fromUtf8(kUidPlaceholder));
  auto* revoke_button = push(tab, kRevokeLabel);
  auto revoke_typed = [this] {
    // The typed UID is normalized first. An invalid one gives a warning and never reaches storage.
    const auto uid = registry::normalize_uid(utf8(revoke_uid_->text()));
    if (!uid) {
      dialogs_.show_warning(kBadUidText);
      return;
    }
    revoke(*uid);
  };
  QObject::connect(revoke_button, &QPushButton::clicked, this, revoke_typed);
  QObject::connect(revoke_uid_, &QLineEdit::returnPressed, this, revoke_typed);
  jobs_ = table(tab, {QStringLiteral("Задание"), QStringLiteral("Карта"),
                      QStringLiteral("Владелец"), QStringLiteral("Создано"),
                      QStringLiteral("Ожидают ручек"), QStringLiteral("Замечена после отзыва")});
  job_handles_ = table(tab, {QStringLiteral("Ручка"), QStringLiteral("Состояние"),
                             QStringLiteral("Время"), QStringLiteral("Резервная копия")});
  seen_ = table(tab, {QStringLiteral("Время"), QStringLiteral("Ручка"), QStringLiteral("Событие")});
  // Changing the selected job refills the two detail tables below it.
  QObject::connect(jobs_, &QTableWidget::itemSelectionChanged, this,
                   [this] { fill_job_details(); });

  auto* row = new QHBoxLayout;
  row->addWidget(revoke_uid_, 1);
  row->addWidget(revoke_button);
  auto* layout = new QVBoxLayout(tab);
  layout->addLayout(row);
  layout->addWidget(jobs_, 2);
  layout->addWidget(caption(tab, "Ручки по заданию"));
  layout->addWidget(job_handles_, 2);
  layout->addWidget(caption(tab, "Карта замечена после отзыва"));
  layout->addWidget(seen_, 1);
  return tab;
}

// --- The registry ----------------------------------------------------------------------------

registry::Storage* RegistryWindow::store() {
  // Nothing is cached: the recorder is asked on every call. When it has no storage, the failure
  // text comes from the recorder's last failure.
  if (registry_ == nullptr) {
    show_failure(kNoRegistryFolderText);
    return nullptr;
  }
  registry::Storage* s = registry_->storage();
  if (s == nullptr) show_failure(registry::unavailable_text(registry_->last_failure()));
  return s;
}

void RegistryWindow::show_failure(const std::string& text) {
  status_->setText(qstr(text));
  status_->show();
}

void RegistryWindow::open() {
  // Refills before showing, so the window never appears with rows from an earlier opening.
  refresh();
  show();
  raise();
  activateWindow();
}

void RegistryWindow::refresh() {
  // Any old failure is hidden first, and a fill that fails shows its own. With no storage the tabs
  // are disabled but keep the rows they had.
  status_->hide();
  registry::Storage* s = store();
  tabs_->setEnabled(s != nullptr);
  if (s == nullptr) return;
  fill_devices();
  fill_cards();
  fill_journal();
  fill_jobs();
}

void RegistryWindow::fill_devices() {
  registry::Storage* s = store();
  if (s == nullptr) return;
  // Selections are kept as ids before the rows are replaced, and after sorting they are selected
  // again by id, not by position.
  const auto kept_handle = selected_handle();
  const auto kept_reader = selected_reader();
  auto handles = s->handles();
  auto readers = s->readers();
  if (!handles || !readers) {
    // If either query fails, both row vectors and tables keep their old contents. When both fail,
    // the handles' error is reported.
    show_failure(registry::unavailable_text(!handles ? handles.error() : readers.error()));
    return;
  }
  handle_rows_ = std::move(handles.value());
  reader_rows_ = std::move(readers.value());
  // Newest first: the handle or reader just met is at the top.
  std::stable_sort(handle_rows_.begin(), handle_rows_.end(),
                   [](const auto& a, const auto& b) { return a.last_read > b.last_read; });
  // A stable sort keeps storage order among equal times.
  std::stable_sort(reader_rows_.begin(), reader_rows_.end(),
                   [](const auto& a, const auto& b) { return a.last_write > b.last_write; });

  handles_->clearContents();
  // clearContents drops the old items while keeping the headers, and setRowCount sizes the table
  // to the new rows.
  handles_->setRowCount(static_cast<int>(handle_rows_.size()));
  for (std::size_t i = 0; i < handle_rows_.size(); ++i) {
    const auto& h = handle_rows_[i];
    set_row(
        *handles_, static_cast<int>(i),
        {h.shown_name, canonical_port_name(h.last_port), display_time(h.last_read),
         std::to_string(h.reads), std::to_string(h.journal_records), backup_name(h.last_backup)});
    if (kept_handle == h.id) handles_->selectRow(static_cast<int>(i));
  }
  handles_->resizeColumnsToContents();

  readers_->clearContents();
  readers_->setRowCount(static_cast<int>(reader_rows_.size()));
  for (std::size_t i = 0; i < reader_rows_.size(); ++i) {
    const auto& r = reader_rows_[i];
    set_row(*readers_, static_cast<int>(i),
            {reader_shown_name(r), canonical_port_name(r.port),
             r.osdp_address ? std::to_string(*r.osdp_address) : "—", display_time(r.last_write),
             std::to_string(r.writes), r.identification});
    if (kept_reader == r.id) readers_->selectRow(static_cast<int>(i));
  }
  readers_->resizeColumnsToContents();

  // The journal's handle filter offers the handles now registered.
  const QVariant kept_filter = journal_handle_->currentData();
  // clear() and addItem may move the current index, but they do not emit `activated`, so no
  // journal query runs during the refill.
  journal_handle_->clear();
  journal_handle_->addItem(QString::fromUtf8(kAllHandlesOption), QVariant());
  for (const auto& h : handle_rows_) {
    journal_handle_->addItem(qstr(h.shown_name), QVariant::fromValue<qlonglong>(h.id));
  }
  // An invalid kept value means "all handles" and goes to index 0. A handle that is no longer
  // registered makes findData return -1, which also falls back to 0.
  const int at = kept_filter.isValid() ? journal_handle_->findData(kept_filter) : 0;
  journal_handle_->setCurrentIndex(at < 0 ? 0 : at);
}

void RegistryWindow::fill_cards() {
  registry::Storage* s = store();
  if (s == nullptr) return;
  auto cards = s->cards();
  if (!cards) {
    show_failure(registry::unavailable_text(cards.error()));
    return;
  }
  card_rows_ = std::move(cards.value());
  // Set while items are placed, so holder_edited ignores the cellChanged signals this fill causes.
  // It is reset when the loop ends.
  filling_ = true;
  cards_->clearContents();
  cards_->setRowCount(static_cast<int>(card_rows_.size()));
  for (std::size_t i = 0; i < card_rows_.size(); ++i) {
    const int row = static_cast<int>(i);
    cards_->setItem(row, 0, cell(card_rows_[i].uid));
    auto* holder = new QTableWidgetItem(qstr(card_rows_[i].holder));
    // Unlike cell(), the holder item keeps ItemIsEditable, so the operator can type a holder in
    // place.
    holder->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
    cards_->setItem(row, 1, holder);
  }
  cards_->resizeColumnToContents(0);
  filling_ = false;
}

// Builds a TypedFilter from the controls and lets journal_filter check it. An error text is shown
// in the note line, and the table keeps its previous rows.
void RegistryWindow::fill_journal() {
  registry::Storage* s = store();
  if (s == nullptr) return;
  registry::TypedFilter typed;
  // An invalid value is the "all handles" entry, which leaves handle_id unset.
  if (const QVariant h = journal_handle_->currentData(); h.isValid()) {
    typed.handle_id = h.toLongLong();
  }
  if (const int code = journal_event_->currentData().toInt(); code >= 0) typed.code = code;
  typed.from = utf8(journal_from_->text());
  typed.to = utf8(journal_to_->text());
  typed.card_or_holder = utf8(journal_who_->text());
  auto filter = registry::journal_filter(typed);
  if (!filter) {
    journal_note_->setText(qstr(filter.error()));
    return;
  }
  auto rows = s->journal(filter.value());
  if (!rows) {
    show_failure(registry::unavailable_text(rows.error()));
    return;
  }
  journal_rows_ = std::move(rows.value());
  journal_note_->setText(
      qstr("Записей: " + std::to_string(journal_rows_.size()) + " (новые сверху)"));
  journal_->clearContents();
  journal_->setRowCount(static_cast<int>(journal_rows_.size()));
  for (std::size_t i = 0; i < journal_rows_.size(); ++i) {
    const auto& r = journal_rows_[i];
    const int row = static_cast<int>(i);
    set_row(*journal_, row,
            {display_time(r.time), r.handle, r.description, r.card_uid, r.holder,
             r.revoked_card ? kRevokedMark : ""});
    if (r.revoked_card) {
      // A lost card tried at a door stands out.
      for (int c = 0; c < journal_->columnCount(); ++c) {
        // item() is never null here, because set_row filled all six columns for every row.
        journal_->item(row, c)->setBackground(QColor(255, 214, 214));
      }
    }
  }
  journal_->resizeColumnsToContents();
}

void RegistryWindow::fill_jobs() {
  registry::Storage* s = store();
  if (s == nullptr) return;
  // The job selected before, by its number (0: none).
  std::int64_t kept_id = 0;
  if (const auto kept = selected_row(*jobs_, job_rows_.size())) kept_id = job_rows_[*kept].id;
  auto jobs = s->jobs(std::nullopt);
  if (!jobs) {
    show_failure(registry::unavailable_text(jobs.error()));
    return;
  }
  // Newest first.
  job_rows_.assign(jobs->rbegin(), jobs->rend());
  jobs_->clearContents();
  jobs_->setRowCount(static_cast<int>(job_rows_.size()));
  // Defaults to the first (newest) row. A kept job that is still present wins in the loop, and an
  // empty table selects nothing.
  int select = job_rows_.empty() ? -1 : 0;
  for (std::size_t i = 0; i < job_rows_.size(); ++i) {
    const auto& job = job_rows_[i];
    std::size_t pending = 0;
    // Each bool adds 0 or 1. For example, three handles with one still Pending give 1.
    for (const auto& h : job.handles) pending += h.status.state == registry::JobState::Pending;
    std::string holder;
    // The holder is looked up in card_rows_ as last filled. A UID with no card gives an empty
    // holder, and if several match, the last match wins.
    for (const auto& c : card_rows_) {
      if (c.uid == job.uid) holder = c.holder;
    }
    set_row(*jobs_, static_cast<int>(i),
            {std::to_string(job.id), job.uid, holder, display_time(job.created),
             std::to_string(pending), std::to_string(job.seen_after.size())});
    if (kept_id == job.id) select = static_cast<int>(i);
  }
  jobs_->resizeColumnsToContents();
  if (select >= 0) {
    jobs_->selectRow(select);
  }
  // selectRow triggers the details through the selection signal. This explicit call also covers an
  // empty table or an unchanged selection, where no signal comes.
  fill_job_details();
}

void RegistryWindow::fill_job_details() {
  job_handles_->clearContents();
  seen_->clearContents();
  // With no selected job, both detail tables are emptied and sized to zero rows.
  const auto at = selected_row(*jobs_, job_rows_.size());
  if (!at) {
    job_handles_->setRowCount(0);
    seen_->setRowCount(0);
    return;
  }
  const registry::Job& job = job_rows_[*at];
  job_handles_->setRowCount(static_cast<int>(job.handles.size()));
  for (std::size_t i = 0; i < job.handles.size(); ++i) {
    const auto& h = job.handles[i];
    set_row(*job_handles_, static_cast<int>(i),
            {h.handle, registry::state_text(h.status.state), status_time(h.status),
             h.status.backup ? backup_name(h.status.backup) : ""});
  }
  job_handles_->resizeColumnsToContents();
  seen_->setRowCount(static_cast<int>(job.seen_after.size()));
  for (std::size_t i = 0; i < job.seen_after.size(); ++i) {
    const auto& r = job.seen_after[i];
    set_row(*seen_, static_cast<int>(i), {display_time(r.time), r.handle, r.description});
  }
  seen_->resizeColumnsToContents();
}

// --- What the operator does ------------------------------------------------------------------

std::optional<std::int64_t> RegistryWindow::selected_handle() const {
  // The selected row's storage id, or none. fill_devices uses it to restore the selection after a
  // refill.
  const auto at = selected_row(*handles_, handle_rows_.size());
  return at ? std::optional<std::int64_t>(handle_rows_[*at].id) : std::nullopt;
}

std::optional<std::int64_t> RegistryWindow::selected_reader() const {
  const auto at = selected_row(*readers_, reader_rows_.size());
  return at ? std::optional<std::int64_t>(reader_rows_[*at].id) : std::nullopt;
}

std::optional<std::string> RegistryWindow::selected_card() const {
  const auto at = selected_row(*cards_, card_rows_.size());
  return at ? std::optional<std::string>(card_rows_[*at].uid) : std::nullopt;
}

void RegistryWindow::show_handle_history() {
  const auto at = selected_row(*handles_, handle_rows_.size());
  // store() is asked only when a row is selected. With no selection the click does nothing and
  // shows no failure.
  registry::Storage* s = at ? store() : nullptr;
  if (s == nullptr) return;
  const auto& handle = handle_rows_[*at];
  auto reads = s->handle_history(handle.id);
  if (!reads) {
    show_failure(registry::unavailable_text(reads.error()));
    return;
  }
  history_caption_->setText(qstr("История ручки «" + handle.shown_name + "»: чтения"));
  history_->clearContents();
  // Switches the shared history table to six columns for a handle's reads. Reader history switches
  // it to four.
  history_->setColumnCount(6);
  history_->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Порт"),
                                       QStringLiteral("Прочитано"), QStringLiteral("Пользователей"),
                                       QStringLiteral("Новых записей журнала"),
                                       QStringLiteral("Резервная копия")});
  history_->setRowCount(static_cast<int>(reads->size()));
  for (std::size_t i = 0; i < reads->size(); ++i) {
    const auto& r = (*reads)[i];
    set_row(*history_, static_cast<int>(i),
            {display_time(r.time), canonical_port_name(r.port), r.whole ? kWholeRead : kRegionRead,
             std::to_string(r.users), std::to_string(r.journal_added), backup_name(r.backup_file)});
  }
  history_->resizeColumnsToContents();
}

void RegistryWindow::show_reader_history() {
  const auto at = selected_row(*readers_, reader_rows_.size());
  registry::Storage* s = at ? store() : nullptr;
  if (s == nullptr) return;
  const auto& reader = reader_rows_[*at];
  auto writes = s->reader_history(reader.id);
  if (!writes) {
    show_failure(registry::unavailable_text(writes.error()));
    return;
  }
  history_caption_->setText(
      qstr("История считывателя «" + reader_shown_name(reader) + "»: записи"));
  history_->clearContents();
  history_->setColumnCount(4);
  history_->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Действие"),
                                       QStringLiteral("Скорость OSDP"),
                                       QStringLiteral("Подтверждены ячейки")});
  history_->setRowCount(static_cast<int>(writes->size()));
  for (std::size_t i = 0; i < writes->size(); ++i) {
    const auto& w = (*writes)[i];
    set_row(*history_, static_cast<int>(i),
            {display_time(w.time), write_kind_text(w.kind), w.osdp_baud.value_or("—"),
             numbers_from_one(w.confirmed)});
  }
  history_->resizeColumnsToContents();
}

void RegistryWindow::name_reader() {
  const auto reader = selected_reader();
  registry::Storage* s = reader ? store() : nullptr;
  if (s == nullptr) return;
  // Passes the trimmed field text to storage, an empty text included.
  if (auto named = s->name_reader(*reader, utf8(reader_name_->text().trimmed())); !named) {
    show_failure(registry::unavailable_text(named.error()));
    return;
  }
  // Refills so the new name shows. The selected reader is kept by id.
  fill_devices();
}

void RegistryWindow::load_profile() {
  const auto reader = selected_reader();
  registry::Storage* s = reader ? store() : nullptr;
  if (s == nullptr) return;
  auto writes = s->reader_history(*reader);
  if (!writes) {
    show_failure(registry::unavailable_text(writes.error()));
    return;
  }
  // The newest save holds what the reader was last given; a clear after it leaves no cells.
  for (const auto& w : writes.value()) {
    if (w.kind == registry::ReaderWriteKind::OsdpWrite) continue;
    if (w.kind == registry::ReaderWriteKind::ClearCells || w.profile.empty()) break;
    // Without a message sink set, nothing is sent and no notice is shown.
    if (send_) send_(msg::LoadRegistryProfile{w.profile});
    return;
  }
  dialogs_.show_information(kNoProfileText);
}

void RegistryWindow::holder_edited(int row, int column) {
  // Only edits to the holder column outside fill_cards, on a row that has a card, are stored.
  if (filling_ || column != 1 || row < 0 || static_cast<std::size_t>(row) >= card_rows_.size()) {
    return;
  }
  registry::Storage* s = store();
  if (s == nullptr) return;
  // The card is copied, changed and stored. card_rows_ is updated only after storage succeeds. On
  // failure the cell keeps the typed text while card_rows_ keeps the old holder.
  registry::Card card = card_rows_[static_cast<std::size_t>(row)];
  card.holder = utf8(cards_->item(row, 1)->text().trimmed());
  if (auto stored = s->set_cards({card}); !stored) {
    show_failure(registry::unavailable_text(stored.error()));
    return;
  }
  card_rows_[static_cast<std::size_t>(row)] = card;
}

void RegistryWindow::add_card() {
  const auto uid = registry::normalize_uid(utf8(new_uid_->text()));
  if (!uid) {
    dialogs_.show_warning(kBadUidText);
    return;
  }
  registry::Storage* s = store();
  if (s == nullptr) return;
  // Stores one card with the trimmed holder. The fields are cleared only after success, so a
  // failed add can be retried as typed.
  if (auto stored = s->set_cards({{*uid, utf8(new_holder_->text().trimmed())}}); !stored) {
    show_failure(registry::unavailable_text(stored.error()));
    return;
  }
  new_uid_->clear();
  new_holder_->clear();
  fill_cards();
  // Journal rows carry holders, so the journal is refilled along with the cards.
  fill_journal();
}

void RegistryWindow::import_cards() {
  const auto path = dialogs_.open_file("", kCsvFilter);
  if (!path) return;
  // The read is capped at kMaxCardsFileBytes. A read error gives a warning with the path and the
  // error.
  auto bytes = read_file(*path, registry::kMaxCardsFileBytes);
  if (!bytes) {
    dialogs_.show_warning("Не удалось прочитать файл " + *path + ": " + bytes.error());
    return;
  }
  auto cards = registry::parse_cards_csv(std::string(bytes->begin(), bytes->end()));
  if (!cards) {
    // A bad UID rejects the whole file with its line number, before storage is touched, so no card
    // from it is stored.
    dialogs_.show_warning("Карты не импортированы: в строке " + std::to_string(cards.error().line) +
                          " файла " + *path + " неверный UID карты.");
    return;
  }
  registry::Storage* s = store();
  if (s == nullptr) return;
  if (auto stored = s->set_cards(cards.value()); !stored) {
    show_failure(registry::unavailable_text(stored.error()));
    return;
  }
  fill_cards();
  fill_journal();
  // The count is the number of parsed rows passed to storage.
  dialogs_.show_information("Карт импортировано: " + std::to_string(cards->size()));
}

void RegistryWindow::export_cards() {
  registry::Storage* s = store();
  if (s == nullptr) return;
  // Exports the cards as storage now holds them, not card_rows_. The chooser proposes cards.csv.
  auto cards = s->cards();
  if (!cards) {
    show_failure(registry::unavailable_text(cards.error()));
    return;
  }
  const auto path = dialogs_.save_file("", kCardsFileName, kCsvFilter);
  if (!path) return;
  // Holders' names: the owner's only.
  if (auto written =
          write_file_atomically(*path, registry::cards_csv(cards.value()), FileAccess::OwnerOnly);
      !written) {
    dialogs_.show_warning("Не удалось записать файл " + *path + ": " + written.error());
  }
}

void RegistryWindow::where_card() {
  const auto uid = selected_card();
  // Does nothing without a selected card. The UID comes from card_rows_, so it is already in
  // stored form.
  registry::Storage* s = uid ? store() : nullptr;
  if (s == nullptr) return;
  auto found = s->where(*uid);
  if (!found) {
    show_failure(registry::unavailable_text(found.error()));
    return;
  }
  where_caption_->setText(qstr(std::string(kWhereCardLabel) + " " + *uid +
                               (found->empty() ? ": " + std::string(kNoWhereText) : ":")));
  where_->clearContents();
  where_->setRowCount(static_cast<int>(found->size()));
  for (std::size_t i = 0; i < found->size(); ++i) {
    const auto& p = (*found)[i];
    set_row(*where_, static_cast<int>(i),
            {p.handle, std::to_string(p.slot + 1), display_time(p.read_time),
             canonical_port_name(p.port)});
  }
  where_->resizeColumnsToContents();
}

void RegistryWindow::revoke(const std::string& uid) {
  // The holder is taken from card_rows_ for the question only. It stays empty for a UID with no
  // card.
  std::string holder;
  for (const auto& c : card_rows_) {
    if (c.uid == uid) holder = c.holder;
  }
  // A destructive plan: the card leaves every handle that holds it. No is the default.
  if (!dialogs_.ask_yes_no(revoke_question(uid, holder))) return;
  registry::Storage* s = store();
  if (s == nullptr) return;
  // The job is stamped with the clock's current time in ISO form.
  auto job = s->revoke(uid, registry::iso_time(clock_()));
  if (!job) {
    show_failure(registry::unavailable_text(job.error()));
    return;
  }
  revoke_uid_->clear();
  fill_jobs();
  // fill_jobs has already selected the kept or newest job. This loop then selects the job just
  // created by its id.
  for (std::size_t i = 0; i < job_rows_.size(); ++i) {
    if (job_rows_[i].id == job->id) jobs_->selectRow(static_cast<int>(i));
  }
  fill_journal();
  // Index 3 is the revoke tab, the fourth one added in the constructor, so the operator sees the
  // new job.
  tabs_->setCurrentIndex(3);
}

void RegistryWindow::export_journal() {
  // store() only checks that storage is there. The export writes journal_rows_, the rows as last
  // filtered and shown, not a fresh query.
  if (store() == nullptr) return;
  const auto path = dialogs_.save_file("", kJournalFileName, kCsvFilter);
  if (!path) return;
  // Holders' names: the owner's only.
  if (auto written =
          write_file_atomically(*path, registry::journal_csv(journal_rows_), FileAccess::OwnerOnly);
      !written) {
    dialogs_.show_warning("Не удалось записать файл " + *path + ": " + written.error());
  }
}

}  // namespace velt::ui::qt
