// velt-cli's `registry` commands on the command line: their options and the checks of their
// values.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "cli/request.hpp"

namespace velt::cli {

// The options as typed.
struct RegistryRaw {
  std::string uid;
  std::string handle;
  std::string from;
  std::string to;
  std::string event;
  std::string card;
  std::string holder;
  std::size_t limit = 0;
  std::string import_file;
  std::string export_file;
  std::string copy_from;
  std::string copy_to;
  bool json = false;
};

bool is_registry(Command command);

// Adds `registry devices|cards|where|journal|revoke|jobs` to `app`; `select` is told which.
void add_registry_commands(CLI::App& app, RegistryRaw& raw, std::function<void(Command)> select);

// Puts the checked values into `request`; the Russian usage error, or none.
std::optional<std::string> registry_request(const RegistryRaw& raw, Request& request);

}  // namespace velt::cli
