// The text of an errno value, safe to call from any thread (strerror is not).
#pragma once

#include <string>
#include <system_error>

namespace mirqtools {

inline std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace mirqtools
