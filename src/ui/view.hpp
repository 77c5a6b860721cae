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

// Whose data the KV-L screen shows, once any was read: "Данные: Склад (COM3) — другая ручка"
// when the connected handle answered with another text record, otherwise when it was read
// ("Данные: Склад (COM3), считаны 2025-03-21 14:05:09", "Данные: копия Склад (COM3) от ..."
// for an opened backup); " и из файла" once a users or settings file was imported into it,
// "Данные из файла" for a file imported before any read; none before anything.
std::optional<std::string> kvl_data_origin(const App& app);
Element kvr_screen(const App& app);

}  // namespace velt::ui
