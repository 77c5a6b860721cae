#include "update/app.hpp"

namespace velt {

Bytes initial_memory_image() {
  Bytes image(4096, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) image[i] = 0x00;
  return image;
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
