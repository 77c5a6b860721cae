// Byte buffers and the bracketed byte lists the diagnostic trace prints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velt {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;
using ByteView = std::span<const Byte>;

// [253, 1, 3]
std::string decimal_list(ByteView bytes);
// [FD, 01, 03]: two upper-case hex digits per byte.
std::string hex2_list(ByteView bytes);
// [0, 1A, FF]: upper-case hex without leading zeros.
std::string hex_list(ByteView bytes);

}  // namespace velt
