// A system without serial ports: the window starts and draws with no device to find.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/serial.hpp"

namespace velt::bench {

class NoPorts : public SerialBackend {
 public:
  std::optional<std::vector<std::string>> list_ports() override {
    return std::vector<std::string>{};
  }
  Result<std::unique_ptr<SerialPort>, TransportError> open(const std::string&) override {
    return fail(TransportError{"no such port"});
  }
};

}  // namespace velt::bench
