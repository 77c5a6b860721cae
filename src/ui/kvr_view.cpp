#include "ui/view.hpp"

namespace velt::ui {

Element kvr_screen(const App&) { return text("KV-R"); }

}  // namespace velt::ui
