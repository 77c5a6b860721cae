// Times as the operator reads them on screen. Files, JSON, CSV, the trace and velt-cli keep
// the ISO form that sorts; the window shows the form a Russian reader expects.
#pragma once

#include <string>

namespace velt {

// "2026-12-17 13:13:05" (or "2026-12-17T13:13:05", or without seconds) -> "17.12.2026 13:13";
// a text that is not such a time comes back unchanged.
std::string display_time(const std::string& iso);

}  // namespace velt
