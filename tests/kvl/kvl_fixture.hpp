// What the KV-L module tests share: a real temporary folder, a fixed local clock and effects
// bound to scripted dialogs and a link without a port.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_dialogs.hpp"
#include "support/fake_serial.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_folder.hpp"
#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/files.hpp"

namespace velt::testing {

inline Bytes bytes_of(const std::string& path) {
  auto read = read_file(path, 1 << 24);
  EXPECT_TRUE(read.has_value()) << path;
  return read ? read.value() : Bytes{};
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(write_file_atomically(path, ByteView(bytes), FileAccess::Default).has_value())
      << path;
}

// A file of 1 GiB in `folder` that takes no room on the disk: refused by its size alone.
inline std::string huge_file(const TempFolder& folder) {
  const std::string path = folder.file("huge.velt");
  std::ofstream(path_from_utf8(path)).put('x');
  std::filesystem::resize_file(path_from_utf8(path), 1ull << 30);
  return path;
}

// An image with recognisable content everywhere: byte i holds i mod 251.
inline Bytes patterned_image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<Byte>(i % 251);
  return image;
}

// Bytes that never form an all-0xFF block (so never end a journal), different for each seed.
inline Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<Byte>((i * 7 + seed) & 0x7F);
  return bytes;
}

// The memory address a KV-L read or write request names (its bytes 1 and 2).
inline std::size_t address_of(ByteView request) {
  return std::size_t{request[1]} * 256 + request[2];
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

  // One failed import per case (path to answer the dialog with, none = cancelled; the warning
  // expected, none = no warning): each leaves the image as it was.
  using ImportCase = std::pair<std::optional<std::string>, const char*>;
  template <std::size_t N, class Import>
  void expect_failed_imports(const ImportCase (&cases)[N], Import import) {
    const Bytes before = app.memory_image;
    for (const auto& [path, warning] : cases) {
      SCOPED_TRACE(path.value_or("cancelled"));
      dialogs.warnings.clear();
      dialogs.paths = {path};
      import(app, fx);
      EXPECT_EQ(dialogs.warnings,
                warning ? std::vector<std::string>{warning} : std::vector<std::string>{});
      EXPECT_EQ(app.memory_image, before);
    }
  }
};

}  // namespace velt::testing
