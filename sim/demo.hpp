// Sample contents for the simulated devices, so the program shows something when it is tried
// without hardware (velt-config --simulate).
#pragma once

#include <string>

#include "utils/bytes.hpp"

namespace velt::sim {

// A configured KV-L memory: settings, a few users and a short journal (32 KiB).
Bytes demo_kvl_memory();
inline constexpr const char* kDemoKvLText = "Demo door 1";

}  // namespace velt::sim
