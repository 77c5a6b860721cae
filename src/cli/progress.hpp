// Progress of a long transfer on standard error, naming the device and the pass:
// "ttyUSB0, KV-L: чтение 45% (блок 230 из 512)". On a terminal the line is redrawn in place;
// otherwise a line is printed at every tenth.
#pragma once

#include <cstddef>
#include <string>

#include "cli/run.hpp"
#include "utils/kv_l/protocol.hpp"

namespace velt::cli {

inline constexpr const char* kReadingPass = "чтение";
inline constexpr const char* kWritingPass = "запись";
inline constexpr const char* kCheckingPass = "проверка";

class ProgressLine {
 public:
  // `device` names the device ("ttyUSB0, KV-L"), `pass` what is done to it.
  ProgressLine(Environment& env, std::string device, std::string pass);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  kvl::Progress callback();

  // The line for `done` of `total`; a jump to the end from below it, which a dump makes when the
  // journal ends early, says that the rest of the memory is empty.
  static std::string text(const std::string& device, const std::string& pass, std::size_t done,
                          std::size_t total, std::size_t last_done);

 private:
  void show(std::size_t done, std::size_t total);

  Environment& env_;
  std::string device_;
  std::string pass_;
  bool drawn_ = false;
  std::size_t last_done_ = 0;
  std::size_t last_width_ = 0;
  std::size_t last_tenth_ = static_cast<std::size_t>(-1);
};

}  // namespace velt::cli
