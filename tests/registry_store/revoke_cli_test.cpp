// Revoking a lost card through velt-cli, the program run as a process against two simulated
// handles on pseudo-terminals: one holds the card, the other does not. The card is gone from
// the first only (read back from the device), the second gets no write, and the job's status
// says so for each.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/kvl_device.hpp"
#include "support/cli_process.hpp"
#include "support/served_device.hpp"
#include "support/temp_folder.hpp"
#include "utils/kv_l/cards.hpp"
#include "utils/kv_l/protocol.hpp"

namespace velt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Bytes memory_with(const std::vector<std::pair<std::size_t, std::string>>& users) {
  Bytes m(sim::KvLDevice::kMemorySize, 0xFF);
  std::fill(m.begin(), m.begin() + 16, 0);
  for (const auto& [slot, uid] : users) EXPECT_TRUE(kvl::edit_card(m, slot, true, uid));
  kvl::edit_card(m, 0, false, "1975");
  // One journal record each, so the handles are told apart by more than their names.
  const Byte record[16] = {0,    0,    0x08, 0x21, 5,    0x03, 0x25, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(record), std::end(record), m.begin() + 4096);
  return m;
}

std::size_t writes_to(const sim::KvLDevice& device) {
  std::size_t n = 0;
  for (const Bytes& r : device.requests) {
    if (!r.empty() && r[0] == kvl::KVL_WRITE_MEMORY) ++n;
  }
  return n;
}

TEST(RegistryRevokeCli, CardGoneFromTheHandleThatHeldItOnly) {
  testing::core_app();
  testing::Watchdog watchdog{150s};
  testing::TempFolder folder;
  const std::string data = folder.file("data");

  auto holder = std::make_shared<sim::KvLDevice>();
  holder->load_memory(memory_with({{0, "04A1B2C3"}, {5, "11223344"}}));
  holder->set_text("Door 1");
  auto other = std::make_shared<sim::KvLDevice>();
  other->load_memory(memory_with({{0, "55667788"}}));
  other->set_text("Door 2");
  auto a = testing::serve_device(holder);
  auto b = testing::serve_device(other);

  for (const auto* port : {&a, &b}) {
    const auto o = testing::run_cli_with(
        {"kvl", "backup", "--port", port->port(), folder.file("x.bin")}, data);
    ASSERT_EQ(o.exit_status, 0) << o.err;
  }
  const auto where = testing::run_cli_with({"registry", "where", "04:a1:b2:c3", "--json"}, data);
  ASSERT_EQ(where.exit_status, 0) << where.err;
  ASSERT_EQ(where.out_lines().size(), 1u);
  EXPECT_EQ(json::parse(where.out_lines()[0])["handle"], "Door 1");
  EXPECT_EQ(json::parse(where.out_lines()[0])["slot"], 1);

  const auto revoke = testing::run_cli_with({"registry", "revoke", "04A1B2C3", "--json"}, data);
  ASSERT_EQ(revoke.exit_status, 0) << revoke.err;
  const json job = json::parse(revoke.out_lines().at(0));
  ASSERT_EQ(job["handles"].size(), 2u);
  EXPECT_EQ(job["handles"][0]["handle"], "Door 1");
  EXPECT_EQ(job["handles"][0]["state"], "pending");
  EXPECT_EQ(job["handles"][1]["state"], "not-held");

  const std::size_t other_writes = writes_to(*other);
  const auto run = testing::run_cli_with(
      {"kvl", "jobs", "--yes", "--json", "--port", a.port(), "--port", b.port()}, data);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.out_lines().size(), 2u);
  const json done = json::parse(run.out_lines()[0]);
  EXPECT_TRUE(done["ok"].get<bool>()) << done;
  EXPECT_EQ(done["jobs"][0]["slots"], json::array({1}));
  const std::string backup = done["backup"];

  // Read back from the device: only the card is gone; the PIN and the other card stay.
  a.inspect([](sim::KvLDevice& d) {
    const auto rows = kvl::user_rows(d.memory);
    EXPECT_EQ(rows[0], (kvl::RowTexts{"", "1975"}));
    EXPECT_EQ(rows[5].uid, "11223344");
  });
  b.inspect([&](sim::KvLDevice& d) {
    EXPECT_EQ(writes_to(d), other_writes);
    EXPECT_EQ(kvl::user_rows(d.memory)[0].uid, "55667788");
  });

  const auto status = testing::run_cli_with({"registry", "jobs", "04a1b2c3", "--json"}, data);
  ASSERT_EQ(status.exit_status, 0) << status.err;
  const json after = json::parse(status.out_lines().at(0));
  EXPECT_EQ(after["handles"][0]["state"], "done");
  EXPECT_EQ(after["handles"][0]["backup"], backup);
  EXPECT_EQ(after["handles"][1]["state"], "not-held");
  EXPECT_EQ(testing::run_cli_with({"registry", "where", "04a1b2c3"}, data).out, "");

  // Nothing left to do: a second run writes nothing.
  const std::size_t holder_writes = writes_to(*holder);
  const auto again = testing::run_cli_with({"kvl", "jobs", "--yes", "--port", a.port()}, data);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  a.inspect([&](sim::KvLDevice& d) { EXPECT_EQ(writes_to(d), holder_writes); });
}

}  // namespace
}  // namespace velt
