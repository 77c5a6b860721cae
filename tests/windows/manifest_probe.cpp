// A program built with the application manifest the programs carry: the manifest is there, as
// the system finds it (resource 1 of type RT_MANIFEST), and says what the programs need.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main() {
  const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (found == nullptr) {
    std::printf("no application manifest\n");
    return 1;
  }
  const HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  const std::string_view manifest(data, SizeofResource(nullptr, found));
  int status = 0;
  for (const std::string_view wanted :
       {std::string_view(">UTF-8</activeCodePage>"), std::string_view(">true/pm</dpiAware>"),
        std::string_view(">PerMonitorV2, PerMonitor</dpiAwareness>")}) {
    if (manifest.find(wanted) == std::string_view::npos) {
      std::printf("the manifest lacks %.*s\n", static_cast<int>(wanted.size()), wanted.data());
      status = 1;
    }
  }
  // Where the check runs in a locale of another code page (Wine in Russian: 1251), the
  // manifest's UTF-8 is what the process gets.
  std::printf("ANSI code page %u\n", GetACP());
  if (std::getenv("VELT_EXPECT_ANSI_CODE_PAGE") != nullptr && GetACP() != CP_UTF8) {
    std::printf("the manifest's code page is not in force\n");
    status = 1;
  }
  return status;
}
