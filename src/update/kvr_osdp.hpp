// The reader screen's OSDP port settings: the edits of the settings block, and its read and
// save buttons.
#pragma once

#include <string>

#include "update/app.hpp"
#include "update/effects.hpp"
#include "utils/kv_r/osdp.hpp"

namespace velt::kvr {

void select_baudrate(App& app, const std::string& text);
// The typed address, or 0 when it is not a number from 0 to 255.
void set_address(App& app, const std::string& text);
// The hexadecimal digits of the text, up to 32.
void change_encryption_key(App& app, const std::string& text);
// A failed read is dropped without a message; the settings stay as they were.
void read_osdp_settings(App& app, Effects& fx);
// A key that does not decode is refused with a warning before anything is sent.
void write_osdp_settings(App& app, Effects& fx);

}  // namespace velt::kvr
