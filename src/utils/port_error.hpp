// How a port error is shown: its trace line and the operator's text. Every operation that a
// port error ends names it with these, so the operator always reads the port's own message.
#pragma once

#include <string>

#include "utils/serial.hpp"

namespace velt {

// TransportError { message: "..." }
inline std::string transport_error_line(const TransportError& error) {
  return "TransportError { message: \"" + error.message + "\" }";
}

// "Ошибка COM-порта: " and the port error's own text.
inline std::string port_error_text(const TransportError& error) {
  return "Ошибка COM-порта: " + error.message;
}

}  // namespace velt
