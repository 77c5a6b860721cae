// The site registry's window over a real SQLite registry in a temporary folder, filled by the
// device work of the program itself: simulated handles and readers on pseudo-terminals, dumped
// and written through the main window, then looked up through the "Реестр" window's widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "support/fixed_clock.hpp"
#include "support/served_window.hpp"
#include "support/temp_folder.hpp"
#include "ui/qt/registry_window.hpp"
#include "utils/port_name.hpp"
#include "utils/qt/registry_storage.hpp"
#include "utils/registry/recorder.hpp"

namespace velt {
namespace {

using namespace velt::testing;
namespace fs = std::filesystem;

constexpr const char* kDump = "Выгрузка v";

using Rows = std::vector<std::vector<std::string>>;

// What a table shows, row by row.
Rows shown_rows(const QTableWidget& t) {
  Rows rows;
  for (int r = 0; r < t.rowCount(); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < t.columnCount(); ++c) {
      const QTableWidgetItem* item = t.item(r, c);
      row.push_back(item != nullptr ? item->text().toStdString() : std::string());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row of `t` whose first column shows `text`, clicked.
void click_row(QTableWidget& t, const std::string& text) {
  for (int r = 0; r < t.rowCount(); ++r) {
    if (t.item(r, 0) != nullptr && t.item(r, 0)->text() == qs(text)) {
      click_at(*t.viewport(), t.visualItemRect(t.item(r, 0)).center());
      settle();
      return;
    }
  }
  throw std::runtime_error("no row \"" + text + "\"");
}

// A journal record: time stamp parts, event code and its byte.
struct Event {
  int day, hour, minute;
  Byte code, byte;
};

Byte bcd(int v) {
  return static_cast<Byte>((v / 10) << 4 | (v % 10));
}

// A handle's memory: cards by slot, and journal records in March 2025.
Bytes handle_memory(const std::vector<std::pair<std::size_t, Bytes>>& cards,
                    const std::vector<Event>& events) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  for (const auto& [slot, uid] : cards) {
    std::copy(uid.begin(), uid.end(), m.begin() + static_cast<std::ptrdiff_t>(16 + 16 * slot));
  }
  std::size_t at = 4096;
  for (const Event& e : events) {
    const Byte record[9] = {0,      bcd(e.minute), bcd(e.hour), bcd(e.day), 5,
                            bcd(3), bcd(25),       e.code,      e.byte};
    std::copy(std::begin(record), std::end(record), m.begin() + static_cast<std::ptrdiff_t>(at));
    at += 16;
  }
  return m;
}

// The registry the program records in, in a temporary data folder, and its window opened by
// the header button as the program opens it.
template <class D>
class RegistryWindowTest : public ServedWindowTest<D> {
 protected:
  void open_registry_window_on_request() {
    this->host_->set_registry(&recorder_);
    this->dialogs_.open_registry = [this](registry::Recorder* r) {
      if (!registry_window_) {
        registry_window_ = std::make_unique<ui::qt::RegistryWindow>(
            r, this->dialogs_, fixed_local_time,
            [this](const Message& m) { this->host_->dispatch(m); });
      }
      registry_window_->open();
      settle();
    };
  }
  void TearDown() override {
    registry_window_.reset();
    ServedWindowTest<D>::TearDown();
  }

  ui::qt::RegistryWindow& registry_window() {
    if (!registry_window_) throw std::runtime_error("the registry window is not open");
    return *registry_window_;
  }
  void show_tab(int index) {
    QTabBar& bar = *registry_window().tabs().tabBar();
    click_at(bar, bar.tabRect(index).center());
    settle();
  }
  void press_in_registry(const std::string& label) {
    click(button(registry_window(), label));
    settle();
  }
  registry::Storage& storage() { return *recorder_.storage(); }

  TempFolder data_;
  std::ostringstream registry_trace_;
  std::function<Result<std::unique_ptr<registry::Storage>, std::string>(const registry::Notice&)>
      opener_ = sqlite_registry_opener(data_.file("velt"));
  registry::Recorder recorder_{[this](const registry::Notice& n) { return opener_(n); },
                               registry_trace_,
                               [this](const std::string& t) { this->dialogs_.show_warning(t); }};
  std::unique_ptr<ui::qt::RegistryWindow> registry_window_;
};

// Two handles on one cable, one after the other: A holds 04a1b2c3 in slot 1 and 11223344 in
// slot 2; B holds 11223344 in slot 1 and 55667788 in slot 3. A's journal has card 04a1b2c3
// at its door twice, once on the 22nd, after the fixed clock's time (21.03.2025 14:05).
class SiteRegistry : public RegistryWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override {
    backup_folder_ = data_.file("velt/backups");
    start(a_);
    open_registry_window_on_request();
    press(kDump);
    // Another handle on the cable: the operator picks the port again, which reads its name.
    device_->swap(b_);
    const std::string port = canonical_port_name(device_->port());
    choose(pick_list(window(), port), port);
    press(kDump);
    ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
    press("Реестр");
    ASSERT_EQ(dialogs_.registry_shown, 1);
  }

  const Bytes memory_a_ = handle_memory(
      {{0, {0x04, 0xA1, 0xB2, 0xC3}}, {1, {0x11, 0x22, 0x33, 0x44}}},
      {{21, 9, 30, 1, 1}, {21, 10, 0, 0, 0xFF}, {22, 9, 15, 1, 1}, {22, 9, 20, 1, 2}});
  const Bytes memory_b_ = handle_memory(
      {{0, {0x11, 0x22, 0x33, 0x44}}, {2, {0x55, 0x66, 0x77, 0x88}}}, {{20, 8, 0, 1, 1}});
  std::shared_ptr<sim::KvLDevice> a_ = kvl_handle("Store A", memory_a_);
  std::shared_ptr<sim::KvLDevice> b_ = kvl_handle("Store B", memory_b_);
};

TEST_F(SiteRegistry, HandlesDumpedThroughTheWindowAreListedWithTheirHistory) {
  const std::string port = canonical_port_name(device_->port());
  const Rows handles = shown_rows(registry_window().handles_table());
  ASSERT_EQ(handles.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handles[i][0], i == 0 ? "Store A" : "Store B");
    EXPECT_EQ(handles[i][1], port);
    // The date as a Russian reader writes it.
    EXPECT_EQ(handles[i][2], "21.03.2025 14:05");
    EXPECT_EQ(handles[i][3], "1");
    EXPECT_EQ(handles[i][4], i == 0 ? "4" : "1");
    EXPECT_NE(handles[i][5], "—") << "the backup of the read";
  }

  click_row(registry_window().handles_table(), "Store A");
  press_in_registry("История ручки");
  const Rows history = shown_rows(registry_window().history_table());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0][0], "21.03.2025 14:05");
  EXPECT_EQ(history[0][2], "вся память");
  EXPECT_EQ(history[0][3], "2");
  EXPECT_EQ(history[0][4], "4");
  EXPECT_EQ(history[0][5], handles[0][5]);
}

TEST_F(SiteRegistry, CardsTakeAHolderTypedInPlaceAndTellWhereTheyAreWritten) {
  show_tab(1);
  QTableWidget& cards = registry_window().cards_table();
  ASSERT_EQ(shown_rows(cards), (Rows{{"04a1b2c3", ""}, {"11223344", ""}, {"55667788", ""}}));

  // The holder typed into the list, as the operator does: select, F2, type, Enter.
  click_at(*cards.viewport(), cards.visualItemRect(cards.item(0, 1)).center());
  key(cards, Qt::Key_F2);
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  type_keys(*editor, QStringLiteral("Иванов И. И."));
  key(*editor, Qt::Key_Return);
  settle();
  auto stored = storage().cards();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value()[0], (registry::Card{"04a1b2c3", "Иванов И. И."}));

  // "Где записана карта": both handles, each in the slot of its last read.
  click_row(cards, "11223344");
  press_in_registry("Где записана карта");
  const std::string port = canonical_port_name(device_->port());
  EXPECT_EQ(shown_rows(registry_window().where_table()),
            (Rows{{"Store A", "2", "21.03.2025 14:05", port},
                  {"Store B", "1", "21.03.2025 14:05", port}}));
  click_row(cards, "55667788");
  press_in_registry("Где записана карта");
  EXPECT_EQ(shown_rows(registry_window().where_table()),
            (Rows{{"Store B", "3", "21.03.2025 14:05", port}}));
}

TEST_F(SiteRegistry, CardsCsvExportedAndImportedBackRestoresTheHolders) {
  ASSERT_TRUE(storage().set_cards({{"04a1b2c3", "Иванов, Иван"}, {"11223344", "Пётр \"П\""}}));
  show_tab(1);
  press_in_registry("Обновить");
  const std::string file = data_.file("карты.csv");
  dialogs_.paths.push_back(file);
  press_in_registry("Экспорт CSV");
  const std::string exported = slurp(path_from_utf8(file));
  EXPECT_EQ(exported,
            "uid,holder\n04a1b2c3,\"Иванов, Иван\"\n11223344,\"Пётр \"\"П\"\"\"\n55667788,\n");
#ifndef _WIN32
  // Holders' names: the owner's only.
  EXPECT_EQ(fs::status(path_from_utf8(file)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // The holders changed, then the file taken back in: as they were.
  ASSERT_TRUE(storage().set_cards({{"04a1b2c3", "другой"}, {"11223344", ""}}));
  dialogs_.paths.push_back(file);
  press_in_registry("Импорт CSV");
  EXPECT_EQ(dialogs_.informations, (std::vector<std::string>{"Карт импортировано: 3"}));
  EXPECT_EQ(shown_rows(registry_window().cards_table()),
            (Rows{{"04a1b2c3", "Иванов, Иван"}, {"11223344", "Пётр \"П\""}, {"55667788", ""}}));

  // A file with a line that holds no UID is refused whole.
  ASSERT_TRUE(write_file_atomically(
      file, std::string("uid,holder\naabbccdd,Новый\nне карта,Кто-то\n"), FileAccess::Default));
  dialogs_.paths.push_back(file);
  press_in_registry("Импорт CSV");
  ASSERT_EQ(dialogs_.warnings.size(), 1u);
  EXPECT_NE(dialogs_.warnings[0].find("строке 3"), std::string::npos) << dialogs_.warnings[0];
  EXPECT_EQ(registry_window().cards_table().rowCount(), 3);
}

TEST_F(SiteRegistry, TheJournalFiltersByCardNewestFirst) {
  show_tab(2);
  EXPECT_EQ(registry_window().journal_table().rowCount(), 5);
  // A card as people type it, with spaces and capitals.
  type(input(registry_window(), "Карта или владелец"), "04 A1 B2 C3");
  press_in_registry("Показать");
  const Rows rows = shown_rows(registry_window().journal_table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "22.03.2025 09:15");
  EXPECT_EQ(rows[1][0], "21.03.2025 09:30");
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "Store A");
    EXPECT_EQ(row[3], "04a1b2c3");
    EXPECT_EQ(row[5], "");
  }

  // One handle, one day.
  QLineEdit& who = input(registry_window(), "Карта или владелец");
  click(who);
  key(who, Qt::Key_A, {}, Qt::ControlModifier);
  key(who, Qt::Key_Backspace);
  choose(registry_window().journal_handle(), "Store A");
  type(input(registry_window(), "с (ДД.ММ.ГГГГ ЧЧ:ММ)"), "22.03.2025");
  press_in_registry("Показать");
  EXPECT_EQ(shown_rows(registry_window().journal_table()).size(), 2u);

  // The export keeps the ISO times, with the handle and holder columns.
  const std::string file = data_.file("journal.csv");
  dialogs_.paths.push_back(file);
  press_in_registry("Экспорт CSV");
  EXPECT_EQ(slurp(path_from_utf8(file)),
            "time,handle,position,code,description,card,holder,revoked\n"
            "2025-03-22 09:20:00,Store A,3,1,Пользователь 2,11223344,,0\n"
            "2025-03-22 09:15:00,Store A,2,1,Пользователь 1,04a1b2c3,,0\n");
}

TEST_F(SiteRegistry, ARevokeMadeInTheWindowShowsEachHandlesStatus) {
  show_tab(1);
  click_row(registry_window().cards_table(), "04a1b2c3");
  // The question's default, as Enter gives it: no job.
  press_in_registry("Отозвать");
  ASSERT_EQ(dialogs_.questions,
            (std::vector<std::string>{ui::qt::revoke_question("04a1b2c3", "")}));
  auto jobs = storage().jobs(std::nullopt);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());

  dialogs_.yes_no_answers.push_back(true);
  press_in_registry("Отозвать");
  EXPECT_EQ(registry_window().tabs().currentIndex(), 3);
  EXPECT_EQ(shown_rows(registry_window().jobs_table()),
            (Rows{{"1", "04a1b2c3", "", "21.03.2025 14:05", "1", "1"}}));
  EXPECT_EQ(shown_rows(registry_window().job_handles_table()),
            (Rows{{"Store A", "ожидает", "21.03.2025 14:05", ""},
                  {"Store B", "карты нет", "21.03.2025 14:05", ""}}));
  // The card tried at A's door after the job was made.
  EXPECT_EQ(shown_rows(registry_window().seen_table()),
            (Rows{{"22.03.2025 09:15", "Store A", "Пользователь 1"}}));

  // The journal marks that record, and only that one.
  show_tab(2);
  std::size_t marked = 0;
  for (const auto& row : shown_rows(registry_window().journal_table())) {
    if (row[5] == "ОТОЗВАНА") {
      ++marked;
      EXPECT_EQ(row[0], "22.03.2025 09:15");
    }
  }
  EXPECT_EQ(marked, 1u);
}

fs::path screenshot_dir() {
  const char* build = std::getenv("VELT_BUILD_DIR");
  const fs::path base =
      build != nullptr ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path();
  return base / "screenshots";
}

// Each tab as the operator sees it, into <build>/screenshots/ to be looked at; nothing is
// compared pixel by pixel.
TEST_F(SiteRegistry, EachTabIsPhotographed) {
  ASSERT_TRUE(
      storage().set_cards({{"04a1b2c3", "Иванов Иван Иванович"}, {"11223344", "Склад, смена 2"}}));
  press_in_registry("Обновить");
  click_row(registry_window().handles_table(), "Store A");
  press_in_registry("История ручки");
  show_tab(1);
  click_row(registry_window().cards_table(), "11223344");
  press_in_registry("Где записана карта");
  dialogs_.yes_no_answers.push_back(true);
  click_row(registry_window().cards_table(), "04a1b2c3");
  press_in_registry("Отозвать");

  const fs::path dir = screenshot_dir();
  fs::create_directories(dir);
  const char* names[] = {"registry-devices.png", "registry-cards.png", "registry-journal.png",
                         "registry-revoke.png"};
  for (int tab = 0; tab < 4; ++tab) {
    show_tab(tab);
    const fs::path file = dir / names[tab];
    const QPixmap picture = registry_window().grab();
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
  }
  const fs::path main = dir / "registry-main-window.png";
  ASSERT_TRUE(window().grab().save(QString::fromStdString(main.string()), "PNG")) << main;
}

// A registry that cannot be opened: the window says so in Russian, and device work goes on.
class UnavailableRegistry : public RegistryWindowTest<sim::KvLDevice> {
 protected:
  void SetUp() override {
    opener_ =
        [](const registry::Notice&) -> Result<std::unique_ptr<registry::Storage>, std::string> {
      return fail(std::string("файл реестра занят другой программой"));
    };
    start(kvl_handle("Store A", handle_memory({{0, {0x04, 0xA1, 0xB2, 0xC3}}}, {})));
    open_registry_window_on_request();
  }
};

TEST_F(UnavailableRegistry, TheWindowSaysSoAndTheDumpGoesOn) {
  press("Реестр");
  const std::string told = registry::unavailable_text("файл реестра занят другой программой");
  EXPECT_TRUE(registry_window().status().isVisible());
  EXPECT_EQ(registry_window().status().text().toStdString(), told);
  EXPECT_FALSE(registry_window().tabs().isEnabled());
  // The dump is done, and the operator was told once in all.
  press(kDump);
  press("Пользователи");
  EXPECT_EQ(beside<QLineEdit>(window(), "1", 0).text(), "04a1b2c3");
  press_in_registry("Обновить");
  EXPECT_EQ(dialogs_.warnings, (std::vector<std::string>{told}));
}

// Two readers on two pseudo-terminals. What was saved to the first is opened from the registry
// into the reader screen and saved to the second.
class ReaderHistory : public RegistryWindowTest<sim::KvRDevice> {
 protected:
  void SetUp() override {
    gui();
    device_.emplace(serve_device(std::make_shared<sim::KvRDevice>()));
    second_.emplace(serve_device(std::make_shared<sim::KvRDevice>()));
    host_ = start_program(rig_.link, dialogs_, trace_tee_, {device_->port(), second_->port()},
                          program_logo(), backup_folder_);
    settle();
    open_registry_window_on_request();
  }
  template <class W>
  W& field(const std::string& text) {
    return beside<W>(window(), text);
  }
  static std::array<std::optional<Bytes>, 8> cells_of(sim::Served<sim::KvRDevice>& served) {
    std::array<std::optional<Bytes>, 8> cells;
    served.inspect([&](sim::KvRDevice& d) { cells = d.cells; });
    return cells;
  }

  std::optional<sim::Served<sim::KvRDevice>> second_;
};

TEST_F(ReaderHistory, AProfileFromTheRegistryIsSavedByteForByteToAnotherReader) {
  press("Добавить ячейку");
  choose(field<QComboBox>("Тип идентификатора"), "125 кГц");
  press("Добавить ячейку");
  choose(field<QComboBox>("Тип идентификатора"), "MIFARE Plus/Classic");
  choose(field<QComboBox>("Метод шифрования"), "CRYPTO1");
  type(field<QLineEdit>("Ключ"), "a0a1a2a3a4a5");
  type(field<QLineEdit>("Имя ячейки"), "Склад");
  dialogs_.yes_no_answers.push_back(true);
  press("Сохранение ячеек");
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  const auto first = cells_of(*device_);
  ASSERT_TRUE(first[0] && first[1]);

  // The screen emptied: only the registry still knows what the reader holds.
  dialogs_.yes_no_answers.push_back(true);
  press("Очистить конфигурацию");
  ASSERT_TRUE(host_->app().cells.empty());

  press("Реестр");
  QTableWidget& readers = registry_window().readers_table();
  ASSERT_EQ(readers.rowCount(), 1);
  EXPECT_EQ(shown_rows(readers)[0][1], canonical_port_name(device_->port()));
  click_row(readers, "без имени");
  type(input(registry_window(), "Имя считывателя"), "Вход");
  press_in_registry("Назвать");
  EXPECT_EQ(shown_rows(registry_window().readers_table())[0][0], "Вход");
  click_row(registry_window().readers_table(), "Вход");
  press_in_registry("История считывателя");
  const Rows history = shown_rows(registry_window().history_table());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0][0], "21.03.2025 14:05");
  EXPECT_EQ(history[0][1], "сохранение ячеек");
  EXPECT_EQ(history[0][3], "1, 2");

  press_in_registry("Последний профиль в KV-R");
  ASSERT_EQ(host_->app().cells.size(), 2u);

  choose(pick_list(window(), canonical_port_name(second_->port())),
         canonical_port_name(second_->port()));
  dialogs_.yes_no_answers.push_back(true);
  press("Сохранение ячеек");
  ASSERT_TRUE(dialogs_.warnings.empty()) << dialogs_.warnings.front();
  const auto second = cells_of(*second_);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second[i], first[i]);
  }
  // Both readers are in the registry now.
  press_in_registry("Обновить");
  EXPECT_EQ(registry_window().readers_table().rowCount(), 2);
}

}  // namespace
}  // namespace velt
