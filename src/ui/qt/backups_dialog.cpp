/*
 * Builds the backup chooser: the constructor lays out a filter checkbox, a four-column read-only
 * table and the buttons, then fill() lists the entries, keeping only those of the connected handle
 * while the box is ticked, and records in rows_ which entry each shown row stands for. Each
 * selection change re-runs update_buttons. "Открыть" or a double-click stores the selected entry's
 * position in chosen_ and accepts the dialog. "Показать в папке" hands the folder and the selected
 * backup's path to the show_folder callback.
 */
#include "ui/qt/backups_dialog.hpp"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "utils/display_time.hpp"
#include "utils/port_name.hpp"

namespace velt::ui::qt {
namespace {

QString qstr(const std::string& utf8) {
  // The byte count is passed explicitly, so the whole string is converted even if it holds NUL
  // bytes.
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QTableWidgetItem* cell(const std::string& text) {
  auto* item = new QTableWidgetItem(qstr(text));
  // Without ItemIsEditable a cell can be selected but never edited in place.
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return item;
}

}  // namespace

std::string backup_size_text(std::uintmax_t size) {
  // No unit scaling: 32768 gives "32768 байт", and 0 gives "0 байт".
  return std::to_string(size) + " байт";
}

void show_in_file_manager(const std::string& folder, const std::optional<std::string>& file) {
#ifdef _WIN32
  // Explorer opens the folder with the file selected.
  if (file) {
    // Explorer takes "/select," and the native path as one argument; if no file is given or
    // explorer fails to start, control falls through to opening the folder alone.
    const QString native = QDir::toNativeSeparators(qstr(*file));
    if (QProcess::startDetached(QStringLiteral("explorer"),
                                {QStringLiteral("/select,") + native})) {
      return;
    }
  }
#else
  (void)file;
#endif
  // On every system other than Windows this is the only path; on Windows it is the fallback.
  QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(folder)));
}

BackupsDialog::BackupsDialog(std::vector<backups::Entry> entries,
                             std::optional<backups::Handle> connected, std::string folder,
                             ShowFolder show_folder)
    : entries_(std::move(entries)),
      connected_(std::move(connected)),
      folder_(std::move(folder)),
      show_folder_(std::move(show_folder)) {
  setWindowTitle(qstr(kBackupsCaption));
  resize(720, 420);

  only_connected_ = new QCheckBox(qstr(kOnlyConnectedLabel), this);
  // Without a connected handle the box is unticked and disabled, so every entry is always listed.
  only_connected_->setChecked(connected_.has_value());
  only_connected_->setEnabled(connected_.has_value());

  table_ = new QTableWidget(this);
  table_->setColumnCount(4);
  table_->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Устройство"),
                                     QStringLiteral("Порт"), QStringLiteral("Размер")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);

  open_ = new QPushButton(qstr(kOpenBackupLabel), this);
  show_ = new QPushButton(qstr(kShowInFolderLabel), this);
  auto* close = new QPushButton(qstr(kCloseBackupsLabel), this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(open_);
  buttons->addWidget(show_);
  buttons->addStretch(1);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(only_connected_);
  layout->addWidget(table_);
  layout->addLayout(buttons);

  // Ticking or unticking the box rebuilds the table, which also resets the selection to the first
  // row.
  QObject::connect(only_connected_, &QCheckBox::toggled, this, [this] { fill(); });
  QObject::connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { update_buttons(); });
  // A double-click acts exactly like pressing "Открыть".
  QObject::connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { open_selected(); });
  QObject::connect(open_, &QPushButton::clicked, this, [this] { open_selected(); });
  QObject::connect(show_, &QPushButton::clicked, this, [this] { show_in_folder(); });
  QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // fill() runs last because it calls update_buttons, which needs open_ and show_ to exist.
  fill();
}

void BackupsDialog::fill() {
  // rows_ is rebuilt on every fill: with four entries of which only 1 and 3 match the connected
  // handle, rows_ becomes {1, 3}, so shown row 1 stands for entry 3.
  rows_.clear();
  // The filter applies only when the box is ticked and a connected handle exists.
  const bool only = only_connected_->isChecked() && connected_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (only && !backups::same_handle(backups::handle_of(entries_[i]), *connected_)) continue;
    rows_.push_back(i);
  }
  table_->clearContents();
  table_->setRowCount(static_cast<int>(rows_.size()));
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const backups::Entry& e = entries_[rows_[r]];
    const int row = static_cast<int>(r);
    table_->setItem(row, 0, cell(display_time(e.time)));
    table_->setItem(row, 1, cell(e.device_text));
    table_->setItem(row, 2, cell(canonical_port_name(e.port)));
    table_->setItem(row, 3, cell(backup_size_text(e.size)));
  }
  table_->resizeColumnsToContents();
  // The first row is selected so "Открыть" works at once; an empty table leaves both buttons to
  // update_buttons.
  if (!rows_.empty()) table_->selectRow(0);
  update_buttons();
}

std::optional<std::size_t> BackupsDialog::selected() const {
  const int row = table_->currentRow();
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
  // The current row can remain after the selection is cleared, so the row must also still be
  // selected.
  if (!table_->selectionModel()->isRowSelected(row, QModelIndex())) return std::nullopt;
  return rows_[static_cast<std::size_t>(row)];
}

void BackupsDialog::update_buttons() {
  const bool any = selected().has_value();
  open_->setEnabled(any);
  // With a folder but no selection, "Показать в папке" stays enabled and shows the folder without
  // a file.
  show_->setEnabled(any || !folder_.empty());
}

void BackupsDialog::open_selected() {
  chosen_ = selected();
  // With no selection chosen_ becomes none again and the dialog stays open.
  if (chosen_) accept();
}

void BackupsDialog::show_in_folder() {
  // Does nothing without a folder or without a callback to call.
  if (folder_.empty() || !show_folder_) return;
  const auto at = selected();
  show_folder_(
      folder_,
      at ? std::optional<std::string>(backups::backup_path(folder_, entries_[*at])) : std::nullopt);
}

}  // namespace velt::ui::qt
