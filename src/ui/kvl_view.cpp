#include "ui/view.hpp"

namespace velt::ui {

Element kvl_screen(const App&) { return text("KV-L"); }

}  // namespace velt::ui
