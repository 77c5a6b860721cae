/*
 * Checks the files of a run before any device is touched, and turns library and parser errors into
 * the Russian messages the user sees. read_input_file refuses a missing path, a folder or a file
 * above a size limit before reading it. output_problem proves a target's folder writable by
 * creating and removing a probe file in it. profile_error_text rewrites an English profile reason
 * piece by piece, and write_failure_reason keeps only the last part of a chained error.
 */
#include "cli/file_checks.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "utils/files.hpp"

namespace velt::cli {
namespace {

namespace fs = std::filesystem;

std::string system_reason(int error) {
  return std::generic_category().message(error);
}

// Creates `path` new (never opening something that stands there) and closes it; the system's
// error number when it cannot.
int create_new_file(const fs::path& path) {
#ifdef _WIN32
  // The "x" in the mode makes the open fail with EEXIST when anything already stands at the path.
  std::FILE* file = _wfopen(path.c_str(), L"wx");
#else
  std::FILE* file = std::fopen(path.c_str(), "wx");
#endif
  // When fopen fails without setting errno, EACCES is reported, so a failure is never read as
  // success (0).
  if (file == nullptr) return errno != 0 ? errno : EACCES;
  std::fclose(file);
  return 0;
}

}  // namespace

std::string too_large_text(std::uintmax_t max_size) {
  return "файл больше " + std::to_string(max_size) + " байт";
}

Result<Bytes, std::string> read_input_file(const std::string& path, std::uintmax_t max_size) {
  std::error_code error;
  const fs::path p = path_from_utf8(path);
  const auto status = fs::status(p, error);
  // A missing path gets its own message before any other status error is reported.
  if (status.type() == fs::file_type::not_found) return fail(std::string(kNoSuchFile));
  if (error) return fail(error.message());
  if (fs::is_directory(status)) return fail(std::string(kIsFolder));
  const auto size = fs::file_size(p, error);
  // When the size cannot be read, this check is skipped and read_file's own limit still catches an
  // oversize file.
  if (!error && size > max_size) return fail(too_large_text(max_size));
  // errno is cleared so that a value left by earlier calls is not reported as the reason; if it is
  // still 0 afterwards, a generic message is given.
  errno = 0;
  auto bytes = read_file(path, max_size);
  if (!bytes) {
    if (bytes.error() == "file too large") return fail(too_large_text(max_size));
    return fail(errno != 0 ? system_reason(errno) : std::string("файл не читается"));
  }
  return std::move(bytes.value());
}

std::optional<std::string> output_problem(const std::string& path) {
  if (path.empty()) return std::string("не указано имя файла");
  const fs::path target = path_from_utf8(path);
  std::error_code error;
  // A status error here counts as not a folder, and the checks go on.
  if (fs::is_directory(fs::status(target, error))) return std::string(kIsFolder);
  fs::path folder = target.parent_path();
  // A bare name such as "out.bin" has an empty parent, which stands for the current folder.
  if (folder.empty()) folder = ".";
  const auto folder_status = fs::status(folder, error);
  if (folder_status.type() == fs::file_type::not_found) {
    return "нет папки " + path_to_utf8(folder);
  }
  if (!fs::is_directory(folder_status)) return path_to_utf8(folder) + " — не папка";
  // Whether something may be created there: the surest test is to create it.
  std::random_device random;
  // A random name avoids an existing file; EEXIST only means another name is tried, and after ten
  // collisions the folder is accepted without proof.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const fs::path probe = folder / path_from_utf8(".velt-cli-check-" + std::to_string(random()));
    const int created = create_new_file(probe);
    if (created == EEXIST) continue;
    if (created != 0) {
      return "в папку " + path_to_utf8(folder) + " нельзя записать: " + system_reason(created);
    }
    // A probe that cannot be removed does not count as a problem.
    fs::remove(probe, error);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string profile_error_text(const std::string& reason) {
  static const std::pair<const char*, const char*> kPhrases[] = {
      {"byte-order mark", "файл начинается с метки порядка байтов (BOM)"},
      {"NUL byte", "в файле есть нулевой байт"},
      {"invalid UTF-8", "текст не в UTF-8"},
      {"not a JSON document", "это не документ JSON"},
      {"duplicate key", "ключ повторяется"},
      {"expected an integer 0 to 255", "нужно целое число от 0 до 255"},
      {"expected true or false", "нужно true или false"},
      {"expected a string or null", "нужна строка или null"},
      {"expected a string", "нужна строка"},
      {"expected an array of cells", "нужен список ячеек"},
      {"expected an object or an array", "нужен объект или список"},
      {"wrong number of values", "неверное число значений"},
      {"unknown variant", "неизвестный вариант"},
  };
  std::string rest = reason;
  std::string out;
  // "cell N: " counts cells from 0; people count them from 1.
  if (rest.starts_with("cell ")) {
    const auto colon = rest.find(": ");
    if (colon != std::string::npos) {
      try {
        out = "ячейка " + std::to_string(std::stoul(rest.substr(5, colon - 5)) + 1) + ": ";
        rest = rest.substr(colon + 2);
      } catch (const std::exception&) {
        // A number that does not parse clears the prefix and leaves the whole reason, which then
        // falls through to the generic text.
        out.clear();
      }
    }
  }
  // "\"field\": ..." names the field; "missing \"field\"" a field not given.
  while (rest.starts_with("\"")) {
    const auto close = rest.find("\": ", 1);
    if (close == std::string::npos) break;
    out += "поле " + rest.substr(0, close + 1) + ": ";
    rest = rest.substr(close + 3);
  }
  // "missing \"id\"" becomes "нет поля \"id\"", with the quotes kept.
  if (rest.starts_with("missing ")) return out + "нет поля " + rest.substr(8);
  for (const auto& [english, russian] : kPhrases) {
    if (rest == english) return out + russian;
  }
  // A reason with no known phrase keeps its English text in parentheses.
  return out + "ошибка в данных (" + rest + ")";
}

std::string write_failure_reason(const std::string& error) {
  const auto at = error.rfind(": ");
  // For example, "write out.bin: No space left" gives "No space left"; an error without ": " is
  // returned whole.
  return at == std::string::npos ? error : error.substr(at + 2);
}

}  // namespace velt::cli
