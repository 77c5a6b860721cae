// The reader's OSDP port settings: the record, the parsing of typed values, and the read and
// write exchanges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/serial.hpp"

namespace velt {

struct OsdpSettings {
  std::uint8_t baud_index = 0;
  std::uint8_t device_address = 0;
  bool secure_channel = false;
  bool aux_security_flag = false;
  bool operator==(const OsdpSettings&) const = default;
};

}  // namespace velt

namespace velt::kvr {

inline constexpr std::array<const char*, 5> kBaudRates = {"9600", "19200", "38400", "57600",
                                                          "115200"};
inline constexpr std::size_t kMaxKeyDigits = 32;
inline constexpr const char* kOddKeyWarning =
    "Ключ должен содержать чётное число шестнадцатеричных цифр";
inline constexpr const char* kEmptyKeyWarning = "Введите ключ шифрования";

// The position of a rate text in kBaudRates.
std::optional<std::uint8_t> baud_index(std::string_view text);
// Decimal 0–255 with an optional leading "+"; none for anything else.
std::optional<std::uint8_t> parse_address(std::string_view text);

// Both read exchanges. Fails with the port error's text (a noisy or flooded line: the
// operator's text for it), or with a reason when the replies
// cannot be taken (too short, a baud-rate index out of range).
Result<OsdpSettings, std::string> read_port_settings(Link& link, std::ostream& trace);

struct OsdpWriteError {
  // Line: the exchange was given up on a noisy or flooded line; `message` is the operator's
  // text for it.
  enum class Kind { InvalidKey, Port, Line };
  Kind kind;
  std::string message;
  bool operator==(const OsdpWriteError&) const = default;
};

// The four write steps. With the secure channel on, a key that is empty or does not decode is
// refused before anything is sent (an empty key would leave the channel without one). Otherwise
// every step is sent whatever the replies, until a port error, which ends the write and is
// handed back.
Status<OsdpWriteError> write_port_settings(Link& link, std::ostream& trace,
                                           const OsdpSettings& settings, std::string_view key_text,
                                           bool khz125_on);

}  // namespace velt::kvr
