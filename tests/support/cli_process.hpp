// velt-cli run as a process by the tests: started from the build folder with a data folder of
// the test's own (so its automatic backups never reach the user's), and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace velt::testing {

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

inline std::string cli_path() {
  const char* dir = std::getenv("VELT_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/velt-cli";
}

// Starts velt-cli with `args` and `data_home` as the user's data folder.
inline void start_cli(QProcess& process, const std::vector<std::string>& args,
                      const std::string& data_home) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data_home));
  process.setProcessEnvironment(environment);
  process.start(QString::fromStdString(cli_path()), list);
  // No time-out of its own: the watchdog of the test (and ctest's) bounds a run that hangs.
  EXPECT_TRUE(process.waitForStarted(-1)) << "cannot start " << cli_path();
}

// What a finished run gave; `err_before` is what was read from its standard error already.
inline Outcome outcome_of(QProcess& process, const std::string& err_before = "") {
  Outcome o;
  o.exit_status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  o.out = process.readAllStandardOutput().toStdString();
  o.err = err_before + process.readAllStandardError().toStdString();
  return o;
}

// Runs velt-cli to its end with `input` on its standard input, then closed (so a question
// without input reads as no answer).
inline Outcome run_cli_with(const std::vector<std::string>& args, const std::string& data_home,
                            const std::string& input = "") {
  QProcess process;
  start_cli(process, args, data_home);
  if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(-1));
  return outcome_of(process);
}

}  // namespace velt::testing
