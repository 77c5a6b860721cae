/*
 * Builds the start-up parts of the program state: the blank memory image, the port pick list and
 * the KV-L setting choices.
 */
#include "update/app.hpp"

#include <algorithm>

#include "utils/port_name.hpp"

namespace velt {

Bytes initial_memory_image() {
  Bytes image(4096, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) image[i] = 0x00;
  return image;
}

std::vector<std::string> offered_ports(const std::vector<std::string>& given,
                                       std::optional<std::vector<std::string>> listed,
                                       const char* none_found) {
  std::vector<std::string> ports = given;
  // An engaged but empty listing returns only the given ports, with no none_found entry.
  if (!listed) {
    ports.emplace_back(none_found);
    return ports;
  }
  for (const auto& listed_name : *listed) {
    // Names are compared after canonical_port_name, so a listed port equal to a given or earlier
    // one is offered once, in its first position.
    std::string p = canonical_port_name(listed_name);
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(std::move(p));
  }
  return ports;
}

std::vector<std::vector<std::string>> initial_option_lists() {
  return {
      {"Считыватель", "Автономный контроллер"},
      {"Wiegand6", "Wiegand26(hex)", "Wiegand26(dec)", "OFF"},
      {"Wiegand26", "Wiegand34", "OFF"},
      {"PIN или UID", "PIN", "UID", "PIN и UID"},
  };
}

}  // namespace velt
