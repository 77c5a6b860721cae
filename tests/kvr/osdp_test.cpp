// The OSDP port settings: edits, and the read and write exchanges with the reader.
#include "update/kvr_osdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr/reader_rig.hpp"
#include "utils/kv_r/frame.hpp"

namespace velt::kvr {
namespace {

TEST(OsdpEdits, AddressIsDecimalZeroTo255) {
  const std::pair<const char*, int> cases[] = {
      {"255", 255},
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"256", 0},
      {"-1", 0},
      {"0x10", 0},
      {"", 0},
      {"+", 0},
      {"++7", 0},
      {" 7", 0},
      {"7 ", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, expected] : cases) {
    App app;
    app.osdp_settings.device_address = 42;
    set_address(app, text);
    EXPECT_EQ(app.osdp_settings.device_address, expected) << '"' << text << '"';
  }
}

TEST(OsdpEdits, BaudrateAndKeyText) {
  App app;
  select_baudrate(app, "57600");
  EXPECT_EQ(app.osdp_settings.baud_index, 3);
  select_baudrate(app, "115200");
  EXPECT_EQ(app.osdp_settings.baud_index, 4);

  change_encryption_key(app, "0a:1B-2c 3D, zz");
  EXPECT_EQ(app.encryption_key_text, "0a1B2c3D");
  change_encryption_key(app, std::string(40, 'f'));
  EXPECT_EQ(app.encryption_key_text, std::string(32, 'f'));
}

struct OsdpExchange : ::testing::Test, testing::ReaderRig {};

TEST_F(OsdpExchange, ReadTakesAllFourFieldsAtOnce) {
  device.baud_index = 3;
  device.address = 17;
  device.secure_channel = true;
  device.aux_flag = true;
  app.encryption_key_text = "ABCD";
  app.khz125_on = true;
  read_osdp_settings(app, fx);

  ASSERT_EQ(wire->requests.size(), 2u);
  EXPECT_EQ(wire->requests[0], (Bytes{0xFD, 0x80, 0x02, 0x81, 0x79}));
  EXPECT_EQ(wire->requests[1], (Bytes{0xFD, 0x81, 0x02, 0x59, 0x60}));
  EXPECT_EQ(app.osdp_settings, (OsdpSettings{3, 17, true, true}));
  EXPECT_EQ(app.encryption_key_text, "ABCD");
  EXPECT_TRUE(app.khz125_on);
  EXPECT_TRUE(dialogs.warnings.empty());
}

// A reader that gives nothing usable leaves the values on screen, and says so: defaults left
// on screen would look like the reader's values, and the next save would write them.
TEST_F(OsdpExchange, UnusableReadChangesNothingAndSaysSo) {
  struct Case {
    const char* what;
    std::function<void(testing::ReaderRig&)> fault;
    std::size_t requests;
  };
  const Case cases[] = {
      {"baud index 7", [](auto& r) { r.device.baud_index = 7; }, 2},
      {"baud index 5", [](auto& r) { r.device.baud_index = 5; }, 2},
      {"silent reader", [](auto& r) { r.device.silent = true; }, 2},
      {"port reply of 9 bytes",
       [](auto& r) {
         r.wire->responder = [&r](ByteView q) {
           Bytes a = r.device.receive(q);
           if (q[1] == CMD_READ_PORT) a.resize(9);
           return a;
         };
       },
       2},
      {"security reply of 5 bytes",
       [](auto& r) {
         r.wire->responder = [&r](ByteView q) {
           Bytes a = r.device.receive(q);
           if (q[1] == CMD_READ_SECURITY) a.resize(5);
           return a;
         };
       },
       2},
      {"port error on the first read", [](auto& r) { r.wire->fail_read_at = 0; }, 1},
      // Each exchange reads three times: the frame's header, its rest, a look for more.
      {"port error on the second read", [](auto& r) { r.wire->fail_read_at = 3; }, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testing::ReaderRig rig;
    rig.device.baud_index = 2;
    rig.device.address = 9;
    rig.device.secure_channel = true;
    tc.fault(rig);
    const OsdpSettings before{4, 200, false, true};
    rig.app.osdp_settings = before;
    read_osdp_settings(rig.app, rig.fx);
    EXPECT_EQ(rig.app.osdp_settings, before);
    EXPECT_EQ(rig.wire->requests.size(), tc.requests);
    EXPECT_EQ(rig.dialogs.warnings, std::vector<std::string>{"Нет ответа от устройства"});
  }
}

TEST_F(OsdpExchange, WriteSendsTheFourStepsInOrder) {
  select_baudrate(app, "57600");
  set_address(app, "1");
  app.osdp_settings.secure_channel = true;
  app.osdp_settings.aux_security_flag = true;
  change_encryption_key(app, "00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff");
  app.khz125_on = true;
  write_osdp_settings(app, fx);

  const Bytes key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::vector<Bytes> expected = {
      build_frame(CMD_WRITE_PORT, Bytes{0x03, 0x01}),
      build_frame(CMD_WRITE_SECURITY, Bytes{0x01, 0x01, 0x00, 0x00}),
      build_frame(CMD_SET_KEY, key),
      build_frame(CMD_SET_125KHZ, Bytes{0x01}),
  };
  EXPECT_EQ(wire->requests, expected);
  EXPECT_EQ(device.baud_index, 3);
  EXPECT_EQ(device.address, 1);
  EXPECT_TRUE(device.secure_channel);
  EXPECT_TRUE(device.aux_flag);
  EXPECT_EQ(device.key, key);
  EXPECT_TRUE(device.khz125_on);
  // The key never reaches the trace.
  EXPECT_EQ(trace.str().find("CC, DD"), std::string::npos);
}

TEST_F(OsdpExchange, WriteWithoutSecureChannelResetsTheKey) {
  device.key = Bytes{0x01};
  app.osdp_settings = {0, 1, false, false};
  app.encryption_key_text = "ABC";  // odd, but unused with the channel off
  write_osdp_settings(app, fx);
  const std::vector<Bytes> expected = {
      {0xFD, 0x83, 0x04, 0x00, 0x01, 0xCF, 0x99},
      build_frame(CMD_WRITE_SECURITY, Bytes{0x00, 0x00, 0x00, 0x00}),
      build_frame(CMD_RESET_KEY, Bytes{}),
      build_frame(CMD_SET_125KHZ, Bytes{0x00}),
  };
  EXPECT_EQ(wire->requests, expected);
  EXPECT_FALSE(device.key.has_value());
  EXPECT_TRUE(dialogs.warnings.empty());
}

// The secure channel on with no key would leave the reader without one: nothing is sent.
TEST_F(OsdpExchange, EmptyKeyWithSecureChannelSendsNothing) {
  device.key = Bytes{0x0A, 0x0B};
  device.baud_index = 1;
  app.osdp_settings = {3, 7, true, false};
  write_osdp_settings(app, fx);
  EXPECT_TRUE(wire->requests.empty());
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Введите ключ шифрования"});
  EXPECT_EQ(device.key, (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(device.baud_index, 1);

  // With a key typed, the save goes ahead.
  change_encryption_key(app, "0A0B0C");
  write_osdp_settings(app, fx);
  EXPECT_EQ(device.key, (Bytes{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(device.baud_index, 3);
  EXPECT_EQ(dialogs.warnings.size(), 1u);
}

TEST_F(OsdpExchange, OddKeyWithSecureChannelSendsNothing) {
  app.osdp_settings.secure_channel = true;
  change_encryption_key(app, "ABCDE");
  write_osdp_settings(app, fx);
  EXPECT_TRUE(wire->requests.empty());
  EXPECT_EQ(dialogs.warnings,
            std::vector<std::string>{"Ключ должен содержать чётное число шестнадцатеричных цифр"});
}

TEST_F(OsdpExchange, WriteGoesOnThroughSilenceAndEndsAtAPortErrorNamingIt) {
  device.silent = true;
  write_osdp_settings(app, fx);
  EXPECT_EQ(commands(),
            (std::vector<Byte>{CMD_WRITE_PORT, CMD_WRITE_SECURITY, CMD_RESET_KEY, CMD_SET_125KHZ}));
  EXPECT_TRUE(dialogs.warnings.empty());

  // A port error takes the port out of the slot: the write ends there, and the operator reads
  // the port's own message.
  wire->requests.clear();
  // The silent reader left the line unsettled: the first read waits for it to be quiet, the
  // second is the reply's, which fails.
  wire->fail_read_at = wire->read_count + 1;
  trace.str("");
  write_osdp_settings(app, fx);
  EXPECT_EQ(commands(), (std::vector<Byte>{CMD_WRITE_PORT}));
  const std::string out = trace.str();
  std::size_t sent = 0;
  for (auto at = out.find("sent: "); at != std::string::npos; at = out.find("sent: ", at + 1)) {
    ++sent;
  }
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(dialogs.warnings, std::vector<std::string>{"Ошибка COM-порта: read failed"});
}

TEST_F(OsdpExchange, AuxFlagReadIsWrittenBack) {
  device.aux_flag = true;
  read_osdp_settings(app, fx);
  device.aux_flag = false;
  write_osdp_settings(app, fx);
  EXPECT_EQ(wire->requests[3], build_frame(CMD_WRITE_SECURITY, Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(device.aux_flag);
}

}  // namespace
}  // namespace velt::kvr
