// The views: pure functions from the state to the widget tree.
#pragma once

#include <optional>
#include <string>

#include "ui/element.hpp"
#include "update/app.hpp"

namespace velt::ui {

// The whole window content: header and device area.
Element view(const App& app);
// The device areas.
Element kvl_screen(const App& app);

// Where the KV-L screen's data came from, when not from the selected handle alone: "Данные:
// Склад (COM3)" for an image read from another port, "Данные из файла" once a users or settings
// file was imported into it, "Данные: Склад (COM3) и из файла" for both; none otherwise.
std::optional<std::string> kvl_data_origin(const App& app);
Element kvr_screen(const App& app);

}  // namespace velt::ui
