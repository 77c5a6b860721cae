/*
 * Turns a transfer's done/total counts into one status line on standard error. callback hands out
 * a closure that feeds show, which builds the text and then either redraws it in place on a
 * terminal or prints a fresh line each time the percentage reaches a new tenth. The closure holds
 * this, so the object must outlive it.
 */
#include "cli/progress.hpp"

#include <ostream>
#include <utility>

namespace velt::cli {

ProgressLine::ProgressLine(Environment& env, std::string device, std::string pass)
    : env_(env), device_(std::move(device)), pass_(std::move(pass)) {}

ProgressLine::~ProgressLine() {
  if (drawn_ && env_.err_is_terminal) env_.err << "\n" << std::flush;
}

kvl::Progress ProgressLine::callback() {
  return [this](std::size_t done, std::size_t total) { show(done, total); };
}

std::string ProgressLine::text(const std::string& device, const std::string& pass, std::size_t done,
                               std::size_t total, std::size_t last_done) {
  const std::string head = device + ": " + pass + " ";
  // Example: last_done 200 of 512, then done 512: 201 < 512, so the early-end text reports 201
  // blocks read. A normal last step from 511 gives 512 < 512, false, and the percent line.
  if (done == total && last_done + 1 < total) {
    return head + "100%: прочитано блоков: " + std::to_string(last_done + 1) + " из " +
           std::to_string(total) + ", остальная память пуста (журнал кончился)";
  }
  return head + std::to_string(done * 100 / total) + "% (блок " + std::to_string(done) + " из " +
         std::to_string(total) + ")";
}

void ProgressLine::show(std::size_t done, std::size_t total) {
  // A zero total returns here, before text divides by it.
  if (total == 0) return;
  const std::string line = text(device_, pass_, done, total, last_done_);
  last_done_ = done;
  const std::size_t percent = done * 100 / total;
  if (env_.err_is_terminal) {
    // A shorter line is padded over the longer one drawn before it.
    const std::size_t width = line.size();
    env_.err << "\r" << line << std::string(last_width_ > width ? last_width_ - width : 0, ' ')
             << std::flush;
    last_width_ = width;
    drawn_ = true;
    // A finished pass keeps its line; the next pass starts on its own.
    if (done == total) {
      env_.err << "\n" << std::flush;
      drawn_ = false;
      last_width_ = 0;
    }
  } else if (percent / 10 != last_tenth_) {
    last_tenth_ = percent / 10;
    env_.err << line << "\n" << std::flush;
  }
}

}  // namespace velt::cli
