// A reflex Enter never writes: the whole program with the real Qt dialogs, on simulated devices
// served on pseudo-terminals, driven through the window. Every question whose Yes writes to a
// device, wipes cells or replaces files is answered with Enter, and nothing reaches the device
// and no file changes. The first handle's data, shown while a second handle is selected, is
// named on the screen.
#include <gtest/gtest.h>

#include <QComboBox>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/demo.hpp"
#include "sim/kvl_device.hpp"
#include "sim/kvr_device.hpp"
#include "support/modal_script.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "support/window_driver.hpp"
#include "ui/qt/dialogs.hpp"
#include "update/kvr_profiles.hpp"
#include "utils/display_time.hpp"
#include "utils/kv_l/region.hpp"
#include "utils/kv_r/cells/profile.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;
using namespace velt::testing;

class EnterAnswersNo : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& ports) {
    host_ = start_program(rig_.link, dialogs_, trace_, ports, program_logo());
    settle();
  }
  void TearDown() override {
    host_.reset();
    settle();
  }

  QWidget& window() { return host_->window(); }
  // Clicks the button while the script answers the windows that come up; every step is taken
  // and nothing else comes up.
  void press_answering(const std::string& label, std::vector<ModalScript::Step> steps,
                       const std::vector<std::string>& texts = {}) {
    ModalScript script(std::move(steps));
    click(button(window(), label));
    settle();
    EXPECT_TRUE(script.finished()) << label;
    EXPECT_TRUE(script.unexpected.empty()) << label << ": " << script.unexpected.front();
    if (!texts.empty()) {
      EXPECT_EQ(script.texts, texts) << label;
    }
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(documents_.path())) {
      names.insert(path_to_utf8(entry.path().filename()));
    }
    return names;
  }

  QApplication& application_ = gui();
  // The program's own reply delays: a loaded machine still answers within them.
  SerialRig rig_{std::chrono::seconds{120}};
  TempFolder documents_;
  ui::qt::QtDialogs dialogs_{nullptr, path_to_utf8(documents_.path())};
  std::ostringstream trace_;
  std::unique_ptr<ui::qt::Host> host_;
};

template <class D>
std::size_t requests(sim::Served<D>& served) {
  std::size_t n = 0;
  served.inspect([&n](D& d) { n = d.requests.size(); });
  return n;
}

// Handle A dumped, handle B selected: the screen names A's data, and Enter on the upload
// question leaves B as it was. Enter on the save chooser's own question about a file that
// exists keeps the file.
TEST_F(EnterAnswersNo, HandleWritesAndReplacedFiles) {
  auto store = std::make_shared<sim::KvLDevice>();
  store->load_memory(sim::demo_kvl_memory());
  store->set_text("Store 1");
  auto office = std::make_shared<sim::KvLDevice>();
  office->set_text("Office");
  auto a = serve_device(store);
  auto b = serve_device(office);
  start({a.port(), b.port()});
  // The window names a port as the system lists it.
  const std::string port_a = canonical_port_name(a.port());
  const std::string port_b = canonical_port_name(b.port());
  ASSERT_EQ(host_->app().selected_port, port_a);

  click(button(window(), "Выгрузка v"));
  settle();
  ASSERT_TRUE(host_->app().image_source.has_value());
  const std::string read_at = display_time(host_->app().image_source->read_at);
  const std::string from_a = "Данные: Store 1 (" + port_a + "), считаны " + read_at;
  EXPECT_TRUE(has_label(window(), from_a));

  choose(pick_list(window(), port_b), port_b);
  ASSERT_EQ(host_->app().selected_port, port_b);
  // B's header, A's tabs: said on the screen.
  EXPECT_TRUE(has_label(window(), "Данные: Store 1 (" + port_a + ") — другая ручка"));

  Bytes memory_before;
  b.inspect([&](sim::KvLDevice& d) { memory_before = d.memory; });
  const Bytes demo = sim::demo_kvl_memory();
  const std::string difference = kvl::difference_text(
      kvl::region_difference(Bytes(demo.begin(), demo.begin() + kvl::kRegionSize),
                             Bytes(memory_before.begin(), memory_before.begin() + 4096), "Store 1",
                             "Office"),
      "Office");
  press_answering(
      "Загрузка ^", {enter()},
      {"Ручка на " + port_b +
       " не та, с которой считаны данные, или её изменили после чтения: " + difference +
       ".\nДанные: Store 1, " + port_a + ", считаны " + read_at + ".\nЗаписать их в эту ручку?"});
  // B was read, and nothing was written to it.
  b.inspect([&](sim::KvLDevice& d) {
    EXPECT_EQ(d.memory, memory_before);
    for (const Bytes& r : d.requests) EXPECT_NE(r[0], 0x02);
  });

  // Back on A: whose data it is, by the time it was read.
  choose(pick_list(window(), port_a), port_a);
  EXPECT_TRUE(has_label(window(), from_a));

  // A users file that exists: the chooser asks before replacing it, and Enter keeps it.
  const std::string existing = documents_.file("cards.velt");
  ASSERT_TRUE(write_file_atomically(existing, std::string("kept"), FileAccess::Default));
  click(button(window(), "Пользователи"));
  settle();
  press_answering("Экспорт", {choose(existing), enter(), cancel_chooser()});
  EXPECT_EQ(slurp(path_from_utf8(existing)), "kept");
  EXPECT_EQ(listing(), std::set<std::string>{"cards.velt"});
}

// The reader's questions: saving the cells (which clears the reader first), clearing it,
// emptying the list, replacing profile files. Enter sends nothing and writes nothing.
TEST_F(EnterAnswersNo, ReaderWritesWipesAndReplacedFiles) {
  auto reader = std::make_shared<sim::KvRDevice>();
  auto served = serve_device(reader);
  start({served.port()});
  ASSERT_TRUE(host_->app().connected);

  click(button(window(), "Добавить ячейку"));
  settle();
  click(button(window(), "1"));
  settle();
  choose(beside<QComboBox>(window(), "Тип идентификатора"), "125 кГц");
  ASSERT_EQ(host_->app().cells.size(), 1u);

  const std::size_t sent_before = requests(served);
  // One file per cell into a folder that already holds the first one's name.
  const std::string name = kvr::per_cell_file_names(host_->app().cells).front();
  const std::string existing = documents_.file(name);
  ASSERT_TRUE(write_file_atomically(existing, std::string("someone else's"), FileAccess::Default));
  press_answering("Экспорт всех ячеек",
                  {press(QMessageBox::No), choose(path_to_utf8(documents_.path())), enter()},
                  {ui::qt::kExportQuestion, kvr::replace_files_question({name})});
  EXPECT_EQ(slurp(path_from_utf8(existing)), "someone else's");
  EXPECT_EQ(listing(), std::set<std::string>{name});

  press_answering("Сохранение ячеек", {enter()},
                  {"Вы уверены, что хотите сохранить изменения? Данные прошлой конфигураци будут "
                   "утеряны"});
  press_answering("Очистка ячеек", {enter()}, {"Вы уверены, что хотите очистить все ячейки?"});
  press_answering("Очистить конфигурацию", {enter()},
                  {"Вы уверены, что хотите удалить все ячейки?"});
  EXPECT_EQ(host_->app().cells.size(), 1u);
  EXPECT_EQ(requests(served), sent_before);
}

}  // namespace
}  // namespace velt
