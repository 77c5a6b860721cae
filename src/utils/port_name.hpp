// One spelling for a serial port. velt-cli and the window accept a port by several names
// (ttyS0 and /dev/ttyS0, pts/0 and /dev/pts/0; COM3, com3 and \\.\COM3 on Windows); everything
// that records or compares a port (backups, the source of an image, the screen, the lists)
// uses the one name the system's port list gives, so that one port is always one handle.
#pragma once

#include <string>
#include <string_view>

namespace velt {

// How the system names its serial ports.
enum class PortNaming {
  // Device files under /dev: listed by their path inside /dev (ttyUSB0, pts/3).
  Posix,
  // COM names: listed as COM3, reached as \\.\COM3, in any letter case.
  Windows,
};

#ifdef _WIN32
inline constexpr PortNaming kHostPortNaming = PortNaming::Windows;
#else
inline constexpr PortNaming kHostPortNaming = PortNaming::Posix;
#endif

// The port's name as the system's list gives it:
//   Posix:   /dev/ttyS0 and ttyS0 give ttyS0; /dev/pts/0 and pts/0 give pts/0; repeated
//            slashes count as one; a path outside /dev stays a path (/tmp/ttyV0).
//   Windows: \\.\COM3, //./com3 and com3 give COM3 (device names ignore letter case).
// Pure: no file is looked at, so a symbolic link keeps its own name.
std::string canonical_port_name(std::string_view name, PortNaming naming = kHostPortNaming);

// True when the two names reach one port by the rules above.
bool same_port(std::string_view a, std::string_view b, PortNaming naming = kHostPortNaming);

}  // namespace velt
