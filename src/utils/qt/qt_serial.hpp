// The serial backend over Qt's QSerialPort: the ports the system lists, opened with the fixed
// line settings (38400 8N1, no flow control, DTR and RTS off, exclusive access).
//
// A QSerialPort lives on one thread: every port this backend opens is created, used and
// destroyed on the thread that calls `open` and the port's operations. No signal is connected;
// the port is driven by its blocking calls only. Create the Qt application object first: the
// port works without one, but Qt then warns about its socket notifiers.
#pragma once

#include <string>
#include <string_view>

#include "utils/serial.hpp"

namespace velt {

// The Windows device path of a port name: "\\.\" + name, which also reaches COM10 and above;
// a name that already begins with a backslash is used unchanged.
std::string windows_device_path(std::string_view name);

// The name as the system opens it: the Windows device path on Windows; elsewhere the name
// itself (a bare name such as ttyUSB0 is looked for in /dev, a path is used as it is).
std::string system_port_name(std::string_view name);

class QtSerialBackend : public SerialBackend {
 public:
  std::optional<std::vector<std::string>> list_ports() override;
  // Fails when the port is missing, cannot be set up, or is already open, in this process
  // (checked here, since the system lets a privileged user open a port twice) or elsewhere.
  Result<std::unique_ptr<SerialPort>, TransportError> open(const std::string& name) override;
};

}  // namespace velt
