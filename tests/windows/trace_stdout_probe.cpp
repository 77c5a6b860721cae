// A GUI-subsystem program (no console) that sets up standard output and writes the trace the
// way velt-config does. Run with its output redirected, it must print exactly these bytes.
#include <iostream>

#include "utils/trace_log.hpp"

int main() {
  velt::prepare_trace_stdout();
  velt::TraceLog log;
  velt::TraceTee trace(std::cout, log);
  trace << "sent: [11, 0, 0, 40]\n"
        << "успешно\n"
        << "CARD DATA: []\n";
  return log.text() == "sent: [11, 0, 0, 40]\nуспешно\nCARD DATA: []\n" ? 0 : 1;
}
