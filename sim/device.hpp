// Simulated devices: pure objects fed with the bytes the program writes, answering with the
// bytes a real device would send back. State is open for tests to inspect and set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.hpp"

namespace velt::sim {

class Device {
 public:
  virtual ~Device() = default;
  // Bytes arrive in any pieces; a request split over several calls is answered once it is
  // complete. Returns the reply bytes (possibly none).
  virtual Bytes receive(ByteView bytes) = 0;
  // Number of complete requests answered so far.
  virtual std::size_t requests_handled() const = 0;
  // The line has been quiet for a while: like a real device's inter-byte time-out, a request
  // received only in part is dropped so the next one starts clean.
  virtual void line_idle() {}
};

}  // namespace velt::sim
