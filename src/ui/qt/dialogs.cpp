#include "ui/qt/dialogs.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStandardPaths>
#include <QStyle>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <limits>
#include <utility>

#include "ui/qt/backups_dialog.hpp"
#include "ui/qt/exchange_log_window.hpp"
#include "ui/qt/registry_window.hpp"

namespace velt::ui::qt {
namespace {

QString qstr(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// The longest word whose slashes never end a line: a port's name (pts/3, /dev/ttyUSB0) reads as
// one word, while a long file path may still wrap at a slash.
constexpr qsizetype kUnbrokenPathLength = 32;

}  // namespace

QString unbroken_short_paths(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  qsizetype word_start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i].isSpace()) {
      word_start = i + 1;
    } else if (text[i] == QLatin1Char('/')) {
      qsizetype word_end = i;
      while (word_end < text.size() && !text[word_end].isSpace()) ++word_end;
      if (word_end - word_start <= kUnbrokenPathLength) out += kWordJoiner;
    }
  }
  return out;
}

namespace {

// Shows a box modal to the whole application, without an owner window, and returns the button
// pressed. Enter presses `default_button` (it also has the focus); Escape and closing the box
// give `escape`.
QMessageBox::StandardButton ask(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton default_button,
                                QMessageBox::StandardButton escape) {
  QMessageBox box(icon, caption, unbroken_short_paths(text), buttons);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  box.setEscapeButton(escape);
  box.setWindowModality(Qt::ApplicationModal);
  const int answer = box.exec();
  return static_cast<QMessageBox::StandardButton>(answer);
}

bool user_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

// While it lives, the operator's input reaches `window` alone, as with a modal window; the
// window system's close request to another window (its close button, Alt+F4) still reaches
// it. An application-modal window would swallow that request, and the main window could not
// be closed while the window is open.
class InputOnlyTo final : public QObject {
 public:
  explicit InputOnlyTo(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
  ~InputOnlyTo() override { qApp->removeEventFilter(this); }
  InputOnlyTo(const InputOnlyTo&) = delete;
  InputOnlyTo& operator=(const InputOnlyTo&) = delete;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (!user_input(event->type())) return false;
    if (auto* widget = qobject_cast<QWidget*>(target)) return widget->window() != &window_;
    if (auto* window = qobject_cast<QWindow*>(target)) return window != window_.windowHandle();
    return false;
  }

 private:
  QWidget& window_;
};

QString box_caption() {
  return QString::fromUtf8(kBoxCaption);
}

std::optional<std::string> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

// While the transfer holds the window thread, only events that are not user input are
// delivered: the box gets mapped and painted, keep-alive ticks are queued by the window.
// Serial port notifiers are left alone, the transfer reads the port itself.
constexpr auto kNoInput = QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers;
constexpr int kShowWaitMs = 500;

bool exposed(const QDialog& dialog) {
  const QWindow* window = dialog.windowHandle();
  return window != nullptr && window->isExposed();
}

}  // namespace

std::string wait_caption(std::int64_t epoch_ms) {
  return kWaitCaptionPrefix + std::to_string(epoch_ms);
}

QString filter_text(const std::optional<FileFilter>& filter) {
  if (!filter) return {};
  return QStringLiteral("%1 (*.%2)").arg(qstr(filter->name), qstr(filter->extension));
}

std::string documents_folder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents.toStdString();
  return QDir::homePath().toStdString();
}

// --- Wait box ----------------------------------------------------------------------------------

QtWaitBox::QtWaitBox() : dialog_(std::make_unique<QDialog>()) {
  QDialog& d = *dialog_;
  d.setWindowTitle(qstr(wait_caption(QDateTime::currentMSecsSinceEpoch())));
  d.setModal(false);

  auto* layout = new QGridLayout(&d);
  auto* icon = new QLabel(&d);
  const int icon_size = d.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &d);
  icon->setPixmap(d.style()
                      ->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, &d)
                      .pixmap(icon_size, icon_size));
  auto* text = new QLabel(QString::fromUtf8(kWaitText), &d);
  text->setTextFormat(Qt::PlainText);
  bar_ = new QProgressBar(&d);
  bar_->setRange(0, 1);
  bar_->setValue(0);
  bar_->setMinimumWidth(240);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &d);
  // OK (or closing) only hides the box; the transfer closes it for good.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::hide);

  layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(text, 0, 1);
  layout->addWidget(bar_, 1, 1);
  layout->addWidget(buttons, 2, 0, 1, 2);

  d.show();
  d.raise();
  // Wait, a bounded time, until the system has mapped the box so that painting reaches the
  // screen; a box that takes longer is painted by the next progress report.
  QElapsedTimer waited;
  waited.start();
  while (!exposed(d) && waited.elapsed() < kShowWaitMs) {
    QCoreApplication::processEvents(kNoInput);
    if (!exposed(d)) QThread::msleep(5);
  }
  paint_now();
}

QtWaitBox::~QtWaitBox() {
  close();
}

QDialog* QtWaitBox::dialog() const {
  return dialog_.get();
}

void QtWaitBox::progress(std::size_t done, std::size_t total) {
  if (!dialog_) return;
  constexpr std::size_t kMax = std::numeric_limits<int>::max();
  const int maximum = static_cast<int>(std::min(std::max<std::size_t>(total, 1), kMax));
  const int value =
      static_cast<int>(std::min<std::size_t>(done, static_cast<std::size_t>(maximum)));
  if (bar_->maximum() != maximum) bar_->setRange(0, maximum);
  bar_->setValue(value);
  paint_now();
}

void QtWaitBox::paint_now() {
  if (!dialog_ || !dialog_->isVisible()) return;
  if (!exposed(*dialog_)) QCoreApplication::processEvents(kNoInput);
  dialog_->repaint();
}

void QtWaitBox::close() {
  if (!dialog_) return;
  dialog_->hide();
  dialog_.reset();
  bar_ = nullptr;
}

// --- Boxes and choosers ----------------------------------------------------------------------

QtDialogs::QtDialogs(TraceLog* exchange_log, std::string documents)
    : exchange_log_(exchange_log), folders_(std::move(documents)) {}

QtDialogs::~QtDialogs() = default;

void QtDialogs::show_warning(const std::string& text) {
  ask(QMessageBox::Warning, box_caption(), qstr(text), QMessageBox::Ok, QMessageBox::Ok,
      QMessageBox::Ok);
}

void QtDialogs::show_information(const std::string& text) {
  ask(QMessageBox::Information, box_caption(), qstr(text), QMessageBox::Ok, QMessageBox::Ok,
      QMessageBox::Ok);
}

// Every yes/no question guards a write to a device, a wipe or a replaced file: a reflex Enter
// must not do it.
bool QtDialogs::ask_yes_no(const std::string& text) {
  return ask(QMessageBox::Question, box_caption(), qstr(text), QMessageBox::Yes | QMessageBox::No,
             QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// Neither export answer writes anything by itself: a file or folder chooser comes next.
ExportMode QtDialogs::ask_export_mode() {
  switch (ask(QMessageBox::Question, QString::fromUtf8(kExportCaption),
              QString::fromUtf8(kExportQuestion),
              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes,
              QMessageBox::Cancel)) {
    case QMessageBox::Yes:
      return ExportMode::SingleFile;
    case QMessageBox::No:
      return ExportMode::FilePerCell;
    default:
      return ExportMode::Cancelled;
  }
}

std::optional<std::string> QtDialogs::open_file(const std::string& title,
                                                const std::optional<FileFilter>& filter) {
  const std::string kind = filter_kind(filter);
  const QString path = QFileDialog::getOpenFileName(
      nullptr, qstr(title), qstr(folders_.start_folder(kind)), filter_text(filter));
  if (!path.isEmpty()) folders_.remember(kind, QFileInfo(path).absolutePath().toStdString());
  return chosen(path);
}

std::optional<std::string> QtDialogs::save_file(const std::string& title,
                                                const std::string& proposed_name,
                                                const std::optional<FileFilter>& filter) {
  const std::string kind = file_kind(proposed_name);
  const QString start = QDir(qstr(folders_.start_folder(kind))).filePath(qstr(proposed_name));
  const QString path =
      QFileDialog::getSaveFileName(nullptr, qstr(title), start, filter_text(filter));
  if (!path.isEmpty()) folders_.remember(kind, QFileInfo(path).absolutePath().toStdString());
  return chosen(path);
}

std::optional<std::string> QtDialogs::pick_folder(const std::optional<FileFilter>& files) {
  const std::string kind = filter_kind(files);
  const QString folder =
      QFileDialog::getExistingDirectory(nullptr, QString(), qstr(folders_.start_folder(kind)));
  if (!folder.isEmpty()) folders_.remember(kind, QDir(folder).absolutePath().toStdString());
  return chosen(folder);
}

std::unique_ptr<WaitBox> QtDialogs::show_wait_window() {
  return std::make_unique<QtWaitBox>();
}

void QtDialogs::show_exchange_log() {
  if (exchange_log_ == nullptr) return;
  if (!exchange_log_window_) {
    exchange_log_window_ =
        std::make_unique<ExchangeLogWindow>(*exchange_log_, *this, system_local_time);
  }
  exchange_log_window_->show();
}

std::optional<std::size_t> QtDialogs::choose_backup(const std::vector<backups::Entry>& entries,
                                                    const std::optional<backups::Handle>& connected,
                                                    const std::string& folder) {
  BackupsDialog dialog(entries, connected, folder);
  InputOnlyTo input(dialog);
  QEventLoop loop;
  QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  dialog.show();
  dialog.activateWindow();
  // Closing the main window closes the list too, and that ends this loop.
  loop.exec(QEventLoop::DialogExec);
  return dialog.chosen();
}

ExchangeLogWindow* QtDialogs::exchange_log_window() const {
  return exchange_log_window_.get();
}

void QtDialogs::show_registry(registry::Recorder* registry) {
  if (!registry_window_) {
    registry_window_ = std::make_unique<RegistryWindow>(registry, *this, system_local_time,
                                                        [this](const Message& m) {
                                                          if (send_) send_(m);
                                                        });
  }
  registry_window_->open();
}

RegistryWindow* QtDialogs::registry_window() const {
  return registry_window_.get();
}

}  // namespace velt::ui::qt
