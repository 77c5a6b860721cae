// Times as a Russian reader expects to see them on screen: "17.12.2026 13:13". Files, JSON and
// CSV keep the ISO form that sorts; only what the window shows goes through here.
#pragma once

#include <string>

namespace velt {

// "2026-12-17 13:13:05" (or "2026-12-17T13:13:05", seconds optional) as "17.12.2026 13:13";
// any other text unchanged.
std::string display_time(const std::string& iso);

}  // namespace velt
