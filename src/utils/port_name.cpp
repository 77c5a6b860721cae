/*
 * Reduces a port name to one spelling for each naming scheme: the Posix branch collapses repeated
 * slashes, drops a trailing slash and strips a leading "/dev/", while the Windows branch drops at
 * most one device prefix and upper-cases ASCII letters. same_port compares two names only after
 * both pass through canonical_port_name.
 */
#include "utils/port_name.hpp"

namespace velt {
namespace {

std::string posix_name(std::string_view name) {
  std::string path;
  path.reserve(name.size());
  for (char c : name) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path.push_back(c);
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  constexpr std::string_view kDevices = "/dev/";
  // The strict size test keeps "/dev/" itself as a path rather than an empty name, and
  // "/dev//ttyS0" first collapses to "/dev/ttyS0" and then gives "ttyS0".
  if (path.size() > kDevices.size() && path.starts_with(kDevices)) {
    return path.substr(kDevices.size());
  }
  return path;
}

std::string windows_name(std::string_view name) {
  for (std::string_view prefix : {"\\\\.\\", "\\\\?\\", "//./", "//?/"}) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string canonical_port_name(std::string_view name, PortNaming naming) {
  return naming == PortNaming::Windows ? windows_name(name) : posix_name(name);
}

bool same_port(std::string_view a, std::string_view b, PortNaming naming) {
  return canonical_port_name(a, naming) == canonical_port_name(b, naming);
}

}  // namespace velt
