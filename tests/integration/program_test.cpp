// The built program, run as a user would run it (offscreen): start-up trace, what the window
// shows, the screenshot, the command line and the missing display.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kvr_device.hpp"
#include "sim/pty_host.hpp"
#include "support/temp_folder.hpp"
#include "utils/port_name.hpp"

namespace velt {
namespace {

namespace fs = std::filesystem;

// VELT_BUILD_DIR wins when set. Otherwise the program is looked for beside the running test
// binary, found through /proc/self/exe.
fs::path program() {
  if (const char* dir = std::getenv("VELT_BUILD_DIR")) return fs::path(dir) / "velt-config";
  return fs::read_symlink("/proc/self/exe").parent_path() / "velt-config";
}

// status stays -1 when the program did not exit normally, for example when it was killed by a
// signal.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
  // Runs the program with `args`, bounded in time; `env` is put before it, for example
  // "QT_QPA_PLATFORM=offscreen" or "-u DISPLAY".
  Outcome run(const std::string& args, const std::string& env = "QT_QPA_PLATFORM=offscreen") {
    // Output goes to files in the test's own temporary folder, so runs never mix.
    const fs::path out = folder_.path() / "out.txt", err = folder_.path() / "err.txt";
    // timeout sends TERM after 60 s and KILL 5 s later. env takes assignments or -u names. Only
    // the program and output paths are quoted here, so callers quote their own arguments.
    const std::string command = "timeout -k 5 60 env " + env + " '" + program().string() + "' " +
                                args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    Outcome r;
    // A run that timeout stopped still exits normally, with timeout's own status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = testing::slurp(out);
    r.err = testing::slurp(err);
    return r;
  }

  testing::TempFolder folder_;
};

// Whole-line equality, so a line that merely begins with `line` does not count. getline drops the
// newline.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Pixels close to the pure colour of the status mark.
int pixels_near(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40) {
        ++n;
      }
    }
  }
  return n;
}

TEST_F(Program, SimulatedLockHandle) {
  const fs::path shot = folder_.path() / "window.png";
  // The printed window gives one widget per line: label|text|colour, pick|text and
  // button|text|state.
  const Outcome r = run("--simulate kv-l --print-window --screenshot '" + shot.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The start-up scan read the text record of the handle it found.
  EXPECT_NE(r.out.find("getting text\ntag response: ["), std::string::npos) << r.out;
  // The simulated handle carries the sample text record, shown under the header.
  EXPECT_TRUE(has_line(r.out, "result: Demo door 1")) << r.out;
  EXPECT_TRUE(has_line(r.out, "label|Demo door 1|#000000")) << r.out;
  // The header: green mark, the simulator's port chosen, the kind.
  EXPECT_TRUE(has_line(r.out, "label|o|#00ff00")) << r.out;
  // The simulator's pseudo-terminal, by the name the port list gives (pts/N).
  EXPECT_NE(r.out.find("pick|pts/"), std::string::npos) << r.out;
  EXPECT_TRUE(has_line(r.out, "pick|KV-L")) << r.out;
  EXPECT_TRUE(has_line(r.out, "button|Обновить|enabled")) << r.out;
  EXPECT_FALSE(has_line(r.out, "label|No device detected|#000000"));

  const QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  // The screenshot has a fixed 1024 by 768 size.
  EXPECT_EQ(image.size(), QSize(1024, 768));
  // The header mark must be green, with no red mark anywhere.
  EXPECT_GT(pixels_near(image, QColor(0, 255, 0)), 0);
  EXPECT_EQ(pixels_near(image, QColor(255, 0, 0)), 0);
}

TEST_F(Program, ReaderOnAPortGivenOnTheCommandLine) {
  // ASSERT, because everything after needs the pseudo-terminal's path.
  auto host = sim::PtyHost::start(std::make_shared<sim::KvRDevice>());
  ASSERT_TRUE(host) << host.error();
  const std::string port = (*host)->port_path();
  const Outcome r = run("--port '" + port + "' --print-window");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "KV-R detected, checking cells...")) << r.out;
  EXPECT_TRUE(has_line(
      r.out, "Initial cell_status: [false, false, false, false, false, false, false, false]"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "label|o|#00ff00")) << r.out;
  // The pick list shows the name canonical_port_name gives for the path, not the raw path.
  EXPECT_TRUE(has_line(r.out, "pick|" + canonical_port_name(port))) << r.out;
  EXPECT_TRUE(has_line(r.out, "pick|KV-R")) << r.out;
  (*host)->stop();
}

// A port path that does not exist, so the scan finds nothing.
TEST_F(Program, NoDevice) {
  const fs::path shot = folder_.path() / "none.png";
  const Outcome r =
      run("--port /dev/velt-no-such-port --print-window --screenshot '" + shot.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "label|o|#ff0000")) << r.out;
  EXPECT_TRUE(has_line(r.out, "pick|Выбор COM")) << r.out;
  EXPECT_TRUE(has_line(r.out, "pick|---")) << r.out;
  EXPECT_TRUE(has_line(r.out, "label|No device detected|#000000")) << r.out;
  const QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_GT(pixels_near(image, QColor(255, 0, 0)), 0);
  EXPECT_EQ(pixels_near(image, QColor(0, 255, 0)), 0);
}

TEST_F(Program, CommandLine) {
  struct Case {
    std::string args;
    int status;
    bool usage_on_stdout;
    bool usage_on_stderr;
  };
  // Usage errors exit with 2 and print the usage text on stderr. --help exits with 0 and prints it
  // on stdout. --port and --screenshot are given without their value.
  const Case cases[] = {
      {"--help", 0, true, false},          {"--bogus", 2, false, true},
      {"--simulate kv-x", 2, false, true}, {"--port", 2, false, true},
      {"--screenshot", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find("Использование: velt-config") != std::string::npos, c.usage_on_stdout);
    EXPECT_EQ(r.err.find("Использование: velt-config") != std::string::npos, c.usage_on_stderr);
  }
  const Outcome version = run("--version");
  EXPECT_EQ(version.status, 0);
  // The whole of stdout is compared, trailing newline included.
  EXPECT_EQ(version.out, "velt-config 2.0\n");
}

TEST_F(Program, WithoutADisplayItSaysHowToRunIt) {
  // All three variables are unset, so no display platform is left. The program must exit with 1
  // and name both ways to run it.
  const Outcome r = run("", "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << r.err;
}

TEST_F(Program, ADisplayThatCannotBeReachedIsAFailureNotACrash) {
  // DISPLAY names a display that is expected not to exist. The run must end with status 1 and the
  // same hint, not a signal.
  const Outcome r = run("", "-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velt
