// The operating system's own text for an error code, as UTF-8 on every platform.
#pragma once

#include <string>

namespace velt {

// On Windows `code` is a system error code (GetLastError()); the text is taken as wide text and
// converted, so it reads right whatever the ANSI code page. Elsewhere `code` is an errno value.
// The text has no trailing line break.
std::string system_error_text(unsigned long code);

}  // namespace velt
