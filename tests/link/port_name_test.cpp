// One spelling for a port: every name that reaches a port gives the name the port list shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/port_name.hpp"

namespace velt {
namespace {

TEST(PortName, EverySpellingGivesTheListedName) {
  struct Case {
    PortNaming naming;
    std::string typed;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {PortNaming::Posix, "ttyS0", "ttyS0"},
      {PortNaming::Posix, "/dev/ttyS0", "ttyS0"},
      {PortNaming::Posix, "pts/0", "pts/0"},
      {PortNaming::Posix, "/dev/pts/0", "pts/0"},
      {PortNaming::Posix, "//dev///pts//0/", "pts/0"},
      {PortNaming::Posix, "/dev/serial/by-id/usb-x", "serial/by-id/usb-x"},
      // Outside /dev a path stays a path; letter case counts.
      {PortNaming::Posix, "/tmp/ttyV0", "/tmp/ttyV0"},
      {PortNaming::Posix, "./ttyV0", "./ttyV0"},
      {PortNaming::Posix, "ttyusb0", "ttyusb0"},
      {PortNaming::Posix, "/dev/", "/dev"},
      {PortNaming::Posix, "", ""},
      {PortNaming::Windows, "COM3", "COM3"},
      {PortNaming::Windows, "com3", "COM3"},
      {PortNaming::Windows, "\\\\.\\COM3", "COM3"},
      {PortNaming::Windows, "\\\\.\\com10", "COM10"},
      {PortNaming::Windows, "//./COM4", "COM4"},
      {PortNaming::Windows, "\\\\?\\COM5", "COM5"},
      {PortNaming::Windows, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_port_name(c.typed, c.naming), c.canonical) << c.typed;
    // The listed name is its own canonical name.
    EXPECT_EQ(canonical_port_name(c.canonical, c.naming), c.canonical) << c.typed;
  }
}

TEST(PortName, SamePortComparesCanonicalNames) {
  EXPECT_TRUE(same_port("/dev/pts/0", "pts/0", PortNaming::Posix));
  EXPECT_FALSE(same_port("pts/0", "pts/1", PortNaming::Posix));
  EXPECT_FALSE(same_port("/tmp/pts/0", "pts/0", PortNaming::Posix));
  EXPECT_TRUE(same_port("\\\\.\\com3", "COM3", PortNaming::Windows));
  EXPECT_FALSE(same_port("COM3", "COM30", PortNaming::Windows));
}

}  // namespace
}  // namespace velt
