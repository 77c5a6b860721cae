/*
 * Turns the configured registry location into either a SQLite file path or a checked PostgreSQL
 * target, and words failed PostgreSQL connections. configured_registry_location reads the
 * environment first and then the user's INI settings. parse_registry_location takes any text
 * without a PostgreSQL scheme as a file path; a URI is split into the fields of PostgresTarget,
 * and every other query parameter goes into its ordered `parameters` list.
 * postgres_connect_options later joins that list into the driver's option text.
 * postgres_connect_error picks a reason by substrings of libpq's text and appends the shown URI
 * and libpq's own words.
 */
#include "utils/qt/registry_location.hpp"

#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <array>
#include <string_view>

namespace velt {
namespace {

// The libpq parameters a registry URI may carry. Others (password among them) are refused.
constexpr std::array<const char*, 10> kParameters = {
    "host",   "port",   "sslmode", "sslrootcert",     "sslcert",
    "sslkey", "sslcrl", "service", "connect_timeout", "application_name"};

// The only sslmode values let through; any other value fails with a message listing these six.
constexpr std::array<const char*, 6> kSslModes = {"disable", "allow",     "prefer",
                                                  "require", "verify-ca", "verify-full"};

// How long opening waits for a server that does not answer, unless the URI says.
constexpr const char* kDefaultConnectTimeout = "5";

// Qt's QPSQL driver turns every ';' of the options into a space and hands the text to libpq
// unquoted: a value may hold nothing that would end or split it.
bool plain_value(const std::string& value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](unsigned char c) {
    // Everything up to and including the space (control characters among them) is rejected, as are
    // DEL and the four characters that would end, quote or split a "name=value" pair. So
    // "verify-full" passes, while "a b", "x;y" and "k=v" fail; an empty value fails too.
    return c <= ' ' || c == ';' || c == '\'' || c == '\\' || c == '=' || c == 0x7F;
  });
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string configured_registry_location() {
  // The environment wins over a saved setting. An empty variable counts as unset.
  const QByteArray given = qgetenv(kRegistryVariable);
  if (!given.isEmpty()) return given.toStdString();
  const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("velt"),
                           QStringLiteral("velt-config"));
  return settings.value(QString::fromLatin1(kRegistrySetting)).toString().toStdString();
}

bool is_postgres_uri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

Result<RegistryLocation, std::string> parse_registry_location(const std::string& text) {
  RegistryLocation location;
  // Any other text is used as the SQLite path without checking, an empty text included.
  if (!is_postgres_uri(text)) {
    location.sqlite_file = text;
    return location;
  }
  // StrictMode makes QUrl report a malformed URI instead of quietly repairing it.
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) {
    return fail(std::string(kRegistryBadUriText) + ": " + url.errorString().toStdString());
  }
  PostgresTarget t;
  // This is computed before the password check and strips any password, so the text used in traces
  // and messages never carries one.
  t.shown = url.toDisplayString(QUrl::RemovePassword).toStdString();
  if (!url.password().isNull()) return fail(std::string(kRegistryPasswordInUriText));
  if (!url.fragment().isNull()) {
    return fail(std::string(kRegistryBadUriText) + ": лишняя часть после #");
  }
  t.host = url.host(QUrl::FullyDecoded).toStdString();
  // -1 means the URI gave no port; open_postgres sets a port only when it is above zero, so
  // libpq's default then applies.
  t.port = url.port(-1);
  t.user = url.userName(QUrl::FullyDecoded).toStdString();
  std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.find('/') != std::string::npos) {
    return fail(std::string(kRegistryBadUriText) + ": в пути может быть только имя базы данных");
  }
  t.database = path;
  const QUrlQuery query(url);
  // Items are checked in URI order. A repeated host or port overwrites the earlier one, while a
  // repeated other parameter is appended twice.
  for (const auto& [qname, qvalue] : query.queryItems(QUrl::FullyDecoded)) {
    const std::string name = qname.toStdString();
    const std::string value = qvalue.toStdString();
    if (name == "password" || name == "passfile")
      return fail(std::string(kRegistryPasswordInUriText));
    if (std::find_if(kParameters.begin(), kParameters.end(),
                     [&](const char* p) { return name == p; }) == kParameters.end()) {
      return fail(std::string(kRegistryBadUriText) + ": неизвестный параметр «" + name + "»");
    }
    if (name == "host") {
      // A socket folder, or a host given this way; the QPSQL driver quotes it.
      t.host = value;
      // host and port go to their own fields, never into `parameters`, because the driver passes
      // them to libpq separately.
      continue;
    }
    if (name == "port") {
      bool ok = false;
      // "5432" is accepted, while "54x", "0" and "70000" are refused with the range message.
      const int port = qvalue.toInt(&ok);
      if (!ok || port <= 0 || port > 65535) {
        return fail(std::string(kRegistryBadUriText) + ": порт — число 1–65535");
      }
      t.port = port;
      continue;
    }
    // Every remaining parameter reaches libpq unquoted through the options text, so it must pass
    // plain_value.
    if (!plain_value(value)) {
      return fail(std::string(kRegistryBadUriText) + ": недопустимое значение параметра «" + name +
                  "»");
    }
    if (name == "sslmode") {
      if (std::find_if(kSslModes.begin(), kSslModes.end(),
                       [&](const char* m) { return value == m; }) == kSslModes.end()) {
        return fail(std::string(kRegistryBadUriText) +
                    ": sslmode — disable, allow, prefer, require, verify-ca или verify-full");
      }
      // t.sslmode only records that the operator chose a mode. The value is also appended to
      // `parameters`, which is what libpq actually receives.
      t.sslmode = value;
    }
    t.parameters.emplace_back(name, value);
  }
  // A local socket is assumed when there is no host, a folder path such as "/run/postgresql", or a
  // host starting with '@'.
  const bool socket = t.host.empty() || t.host.front() == '/' || t.host.front() == '@';
  // A host by network gets encryption unless the operator chose otherwise. With a service
  // file naming the host, what the file says stands; the check after connecting still
  // refuses a network connection in the clear that nobody asked for.
  if (!t.sslmode && !socket) t.parameters.emplace_back("sslmode", "require");
  const bool timeout = std::any_of(t.parameters.begin(), t.parameters.end(),
                                   [](const auto& p) { return p.first == "connect_timeout"; });
  // The default of 5 seconds applies only when the URI gave no connect_timeout.
  if (!timeout) t.parameters.emplace_back("connect_timeout", kDefaultConnectTimeout);
  location.postgres = std::move(t);
  return location;
}

std::string postgres_connect_options(const PostgresTarget& target) {
  std::string out;
  for (const auto& [name, value] : target.parameters) {
    // For example, parameters [(sslmode, require), (connect_timeout, 5)] give
    // "sslmode=require;connect_timeout=5", and an empty list gives "".
    if (!out.empty()) out += ';';
    out += name + '=' + value;
  }
  return out;
}

std::string postgres_connect_error(const std::string& libpq_text, const std::string& shown) {
  std::string reason;
  // The tests run in order and the first match wins. A text saying both "database" and "does not
  // exist" is reported as a missing database, even if it also names a role.
  if (contains(libpq_text, "password authentication failed") ||
      contains(libpq_text, "no password supplied") ||
      contains(libpq_text, "password is required")) {
    reason =
        "сервер реестра не принял пароль пользователя (проверьте ~/.pgpass, PGPASSFILE, "
        "файл служб или PGPASSWORD)";
  } else if (contains(libpq_text, "does not exist") && contains(libpq_text, "database")) {
    reason = "на сервере реестра нет такой базы данных";
  } else if (contains(libpq_text, "role") && contains(libpq_text, "does not exist")) {
    reason = "на сервере реестра нет такого пользователя";
  } else if (contains(libpq_text, "Connection refused") ||
             contains(libpq_text, "No such file or directory") ||
             contains(libpq_text, "timeout expired") ||
             contains(libpq_text, "could not translate host name") ||
             contains(libpq_text, "No route to host")) {
    reason = "сервер реестра не отвечает";
  } else if (contains(libpq_text, "SSL")) {
    reason = "не удалось установить зашифрованное соединение с сервером реестра";
  } else if (contains(libpq_text, "service")) {
    reason = "служба не найдена в файле служб PostgreSQL";
  } else {
    reason = "не удалось подключиться к серверу реестра";
  }
  std::string text = reason;
  text += " (";
  text += shown;
  text += ": ";
  std::string detail = libpq_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  text += detail;
  text += ")";
  return text;
}

}  // namespace velt
