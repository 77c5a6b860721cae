// Registry locations as typed: a SQLite path as it is; a PostgreSQL URI taken apart by QUrl
// with the password refused, the options checked so nothing typed can add a libpq parameter,
// and a network host encrypted unless the operator said otherwise.
#include <gtest/gtest.h>

#include <string>

#include "utils/qt/registry_location.hpp"

namespace velt {
namespace {

TEST(RegistryLocation, UrisAreCheckedAndTakenApart) {
  struct Case {
    std::string text;
    bool ok;
    std::string options;  // libpq's, as the driver gets them
    std::string host;
    std::string error;  // part of the refusal
  };
  const Case cases[] = {
      {"postgresql://installer@db.example:5433/site", true, "sslmode=require;connect_timeout=5",
       "db.example", ""},
      {"postgres://installer@db.example/site?sslmode=verify-full&sslrootcert=/etc/ca.pem", true,
       "sslmode=verify-full;sslrootcert=/etc/ca.pem;connect_timeout=5", "db.example", ""},
      // A local socket folder: nothing crosses a network.
      {"postgresql:///site?host=/run/postgresql", true, "connect_timeout=5", "/run/postgresql", ""},
      {"postgresql:///?service=site&connect_timeout=2", true, "service=site;connect_timeout=2", "",
       ""},
      {"postgresql://installer:secret@db.example/site", false, "", "", "пароль в адресе"},
      {"postgresql://db.example/site?password=secret", false, "", "", "пароль в адресе"},
      {"postgresql://db.example/site?options=-c%20x", false, "", "", "неизвестный параметр"},
      // A value that would add a parameter of its own once the driver joins them.
      {"postgresql://db.example/site?service=a%20sslmode%3Ddisable", false, "", "",
       "недопустимое значение"},
      {"postgresql://db.example/site?service=a%3Bsslmode%3Ddisable", false, "", "",
       "недопустимое значение"},
      {"postgresql://db.example/site?sslmode=sometimes", false, "", "", "sslmode"},
      {"postgresql://db.example/a/b", false, "", "", "только имя базы"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_registry_location(c.text);
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << (parsed ? "" : parsed.error());
    if (!c.ok) {
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
      EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed->postgres);
    EXPECT_EQ(postgres_connect_options(*parsed->postgres), c.options);
    EXPECT_EQ(parsed->postgres->host, c.host);
  }
  auto file = parse_registry_location("/srv/site/registry.sqlite");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->postgres);
  EXPECT_EQ(file->sqlite_file, "/srv/site/registry.sqlite");
}

}  // namespace
}  // namespace velt
