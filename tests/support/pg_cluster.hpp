// A throwaway PostgreSQL server for the tests and the benchmark: `initdb` in a new folder under
// /tmp, listening on a Unix socket in that folder only (no TCP port), password authentication
// with the password in a password file (PGPASSFILE), as a team's server would ask. Stopped and
// removed when the object goes, whatever the test's outcome.
//
// The server refuses to run as root: a test run as root (CI) runs it as the user `nobody`
// through setpriv. Without the server binaries (Debian package `postgresql`), `missing()`
// says so and the tests skip.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/qt/registry_location.hpp"

namespace velt::testing {

class PgCluster {
 public:
  static constexpr const char* kUser = "velt";
  static constexpr const char* kPassword = "cluster-secret-7";

  PgCluster() {
    bin_ = find_bin();
    if (bin_.empty()) {
      missing_ =
          "PostgreSQL server binaries not found (initdb, pg_ctl under /usr/lib/postgresql/*/bin; "
          "Debian package postgresql, set VELT_PG_BIN to another folder): skipped";
      return;
    }
    char pattern[] = "/tmp/velt-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    if (geteuid() == 0) {
      // initdb refuses root: the server runs as nobody, in a folder of its own.
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) {
        error_ = "running as root and there is no user nobody to run the server as";
        return;
      }
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      if (chown(dir_.c_str(), uid_, gid_) != 0) {
        error_ = "chown of the cluster folder failed";
        return;
      }
      as_other_ = true;
    }
    chmod(dir_.c_str(), 0700);
    const std::string pwfile = dir_ + "/initdb.pw";
    write_file(pwfile, std::string(kPassword) + "\n", true);
    if (!run_server_tool(
            "initdb", {"-D", data(), "-U", kUser, "--pwfile", pwfile, "--auth-local=scram-sha-256",
                       "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"})) {
      return;
    }
    std::filesystem::remove(pwfile);
    // The client's password file, by libpq's convention.
    pgpass_ = dir_ + "/client.pgpass";
    write_file(pgpass_, std::string("*:*:*:") + kUser + ":" + kPassword + "\n", false);
    setenv("PGPASSFILE", pgpass_.c_str(), 1);
    unsetenv("PGPASSWORD");
    unsetenv("PGSERVICE");
    started_ = start();
  }

  ~PgCluster() {
    if (started_) run_server_tool("pg_ctl", {"-D", data(), "-m", "immediate", "-w", "stop"});
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Why there is no server: binaries missing (skip) ...
  const std::string& missing() const { return missing_; }
  // ... or it failed to start (a fault).
  const std::string& error() const { return error_; }
  bool running() const { return started_; }

  bool start() {
    started_ = run_server_tool(
        "pg_ctl",
        {"-D", data(), "-l", dir_ + "/server.log", "-w", "-t", "120", "-o",
         "-k " + dir_ + " -c listen_addresses='' -c fsync=off -c max_connections=40", "start"});
    return started_;
  }
  bool stop() {
    const bool ok = run_server_tool("pg_ctl", {"-D", data(), "-m", "fast", "-w", "stop"});
    if (ok) started_ = false;
    return ok;
  }

  // The folder of the server's socket.
  const std::string& socket_folder() const { return dir_; }

  // The registry URI of `database` on this server.
  std::string uri(const std::string& database) const {
    return "postgresql://" + std::string(kUser) + "@/" + database + "?host=" + dir_;
  }
  PostgresTarget target(const std::string& database) const {
    return parse_registry_location(uri(database)).value().postgres.value();
  }

  // A new empty database; false (with error()) when it could not be made.
  bool create_database(const std::string& name) { return admin("CREATE DATABASE " + name); }
  bool drop_database(const std::string& name) {
    return admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }

  // The server's log, for a failure message.
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string data() const { return dir_ + "/data"; }

  static std::string find_bin() {
    namespace fs = std::filesystem;
    if (const char* given = getenv("VELT_PG_BIN")) {
      return fs::exists(fs::path(given) / "initdb") ? given : "";
    }
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      if (fs::exists(entry.path() / "bin/initdb") && fs::exists(entry.path() / "bin/pg_ctl")) {
        found.push_back(entry.path() / "bin");
      }
    }
    if (found.empty()) return "";
    // The newest version (numbered folders).
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return std::stoi(a.parent_path().filename().string()) <
             std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
  }

  void write_file(const std::string& path, const std::string& text, bool for_server) {
    {
      std::ofstream out(path);
      out << text;
    }
    chmod(path.c_str(), 0600);
    if (for_server && as_other_) {
      [[maybe_unused]] const int ignored = chown(path.c_str(), uid_, gid_);
    }
  }

  // Runs a server program as the user that owns the cluster (plain fork and exec: it also runs
  // after Qt's application object is gone).
  bool run_server_tool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (as_other_) {
      words = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
               "--clear-groups", "--"};
    }
    words.push_back(bin_ + "/" + tool);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string output = dir_ + "/tool.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The server's user may not enter the folder the tests run in.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      std::ifstream in(output);
      error_ = tool + " failed: " + std::string(std::istreambuf_iterator<char>(in), {});
      return false;
    }
    return true;
  }

  bool admin(const std::string& sql) {
    const QString name = QStringLiteral("pg-cluster-admin");
    bool ok = false;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      db.setHostName(QString::fromStdString(dir_));
      db.setUserName(QString::fromLatin1(kUser));
      db.setDatabaseName(QStringLiteral("postgres"));
      if (db.open()) {
        QSqlQuery q(db);
        ok = q.exec(QString::fromStdString(sql));
        if (!ok) error_ = q.lastError().text().toStdString();
      } else {
        error_ = db.lastError().text().toStdString();
      }
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
  }

  std::string bin_;
  std::string dir_;
  std::string pgpass_;
  std::string missing_;
  std::string error_;
  bool as_other_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool started_ = false;
};

}  // namespace velt::testing
