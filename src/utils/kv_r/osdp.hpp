// The reader's OSDP port settings: edits, and the read and write exchanges.
#pragma once

#include <array>
#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"

namespace velt::kvr {

inline constexpr std::array<const char*, 5> kBaudRates = {"9600", "19200", "38400", "57600",
                                                          "115200"};

void select_baudrate(App& app, const std::string& text);
void set_address(App& app, const std::string& text);
// The hexadecimal digits of the text, up to 32.
void change_encryption_key(App& app, const std::string& text);
void read_osdp_settings(App& app, Effects& fx);
void write_osdp_settings(App& app, Effects& fx);

}  // namespace velt::kvr
