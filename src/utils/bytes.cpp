/*
 * Formats byte spans as comma-separated lists in square brackets for the trace, each byte by a
 * small formatter.
 */
#include "utils/bytes.hpp"

#include <cstdio>

namespace velt {
namespace {

template <class Format>
std::string bracketed(ByteView bytes, Format format) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += format(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string decimal_list(ByteView bytes) {
  return bracketed(bytes, [](Byte b) { return std::to_string(b); });
}

std::string hex2_list(ByteView bytes) {
  return bracketed(bytes, [](Byte b) {
    // Three chars hold two hex digits and the terminator, which any Byte fits.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return std::string(buf);
  });
}

std::string hex_list(ByteView bytes) {
  return bracketed(bytes, [](Byte b) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%X", b);
    return std::string(buf);
  });
}

}  // namespace velt
