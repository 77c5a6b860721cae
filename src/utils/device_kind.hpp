// The two device families the program talks to.
#pragma once

#include <cstdint>

namespace velt {

enum class DeviceKind : std::uint8_t { KvL = 0, KvR = 1 };

// "KV-L" / "KV-R"
inline const char* device_kind_text(DeviceKind kind) {
  return kind == DeviceKind::KvL ? "KV-L" : "KV-R";
}

}  // namespace velt
