// What the KV-L module tests share: a real temporary folder, a fixed local clock and effects
// bound to scripted dialogs and a link without a port.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/files.hpp"

namespace velt::testing {

// 2025-03-21 14:05:09, local.
inline std::tm fixed_local_time() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 21;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_wday = 5;
  return t;
}

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("velt-kvl-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string file(const std::string& name) const { return path_to_utf8(path_ / name); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes bytes_of(const std::string& path) {
  auto read = read_file(path, 1 << 24);
  EXPECT_TRUE(read.has_value()) << path;
  return read ? read.value() : Bytes{};
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(write_file_atomically(path, ByteView(bytes)).has_value()) << path;
}

// An image with recognisable content everywhere: byte i holds i mod 251.
inline Bytes patterned_image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<Byte>(i % 251);
  return image;
}

class KvlFileTest : public ::testing::Test {
 protected:
  KvlFileTest() {
    app.memory_image = initial_memory_image();
    app.option_lists = initial_option_lists();
  }

  FakeBackend backend;
  Link link{backend};
  FakeDialogs dialogs;
  std::ostringstream trace;
  Effects fx{link, dialogs, fixed_local_time, trace};
  App app;
  TempFolder folder;
};

}  // namespace velt::testing
