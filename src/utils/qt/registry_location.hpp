// Where the site registry is kept: the SQLite file in the data folder (the default), another
// SQLite file, or a PostgreSQL database a team shares, named by a URI:
//   postgresql://user@host:port/database?sslmode=verify-full
//   postgresql:///database?host=/run/postgresql        (a local socket folder)
//   postgresql:///?service=site                         (a section of the service file)
// Secrets follow libpq's own conventions: the password file (PGPASSFILE, ~/.pgpass), the
// service file (PGSERVICEFILE, ~/.pg_service.conf) and PGPASSWORD from the environment. A
// password written in the URI is refused: it would stand on a command line or in settings.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace velt {

// The environment variable and the window's setting that name the registry.
inline constexpr const char* kRegistryVariable = "VELT_REGISTRY";
inline constexpr const char* kRegistrySetting = "registry/location";

inline constexpr const char* kRegistryPasswordInUriText =
    "пароль в адресе реестра не принимается (он остался бы в командной строке и в настройках): "
    "укажите его в файле паролей PostgreSQL (~/.pgpass или PGPASSFILE), в файле служб "
    "(service=...) или в переменной окружения PGPASSWORD";
inline constexpr const char* kRegistryBadUriText = "адрес реестра PostgreSQL не разобран";
// The connection reached a server by network without encryption, which no setting asked for.
inline constexpr const char* kRegistryUnencryptedText =
    "соединение с сервером реестра по сети не зашифровано, а ключи считывателей без "
    "шифрования не передаются: включите SSL на сервере или укажите sslmode явно";

// A PostgreSQL database, as libpq is to be told of it.
struct PostgresTarget {
  // A host name or address, or the folder of a local socket; empty: libpq's default.
  std::string host;
  int port = -1;
  std::string user;
  std::string database;
  // libpq connection parameters besides (sslmode, service, ...), checked, in order.
  std::vector<std::pair<std::string, std::string>> parameters;
  // The sslmode given by the operator, none when it is the program's default.
  std::optional<std::string> sslmode;
  // The URI as the trace and the messages show it.
  std::string shown;
};

struct RegistryLocation {
  // A SQLite file, when not PostgreSQL.
  std::string sqlite_file;
  std::optional<PostgresTarget> postgres;
};

// The registry the window uses: VELT_REGISTRY when set, else the setting kRegistrySetting of
// velt-config (an INI file in the user's configuration folder); empty: the default.
std::string configured_registry_location();

// True for a text that names a PostgreSQL database (postgresql:// or postgres://).
bool is_postgres_uri(const std::string& text);

// A SQLite file path as it is, or a PostgreSQL URI checked and taken apart; the Russian reason
// it cannot be used. A TCP host without sslmode gets sslmode=require: reader keys never cross
// a network in the clear by default.
Result<RegistryLocation, std::string> parse_registry_location(const std::string& text);

// The libpq parameters besides host, port, user and database, as Qt's QPSQL driver takes them
// ("name=value;name=value"); the values were checked to need no quoting.
std::string postgres_connect_options(const PostgresTarget& target);

// How a failed connection is told, in Russian, with libpq's own words after it.
std::string postgres_connect_error(const std::string& libpq_text, const std::string& shown);

}  // namespace velt
