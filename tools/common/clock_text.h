// The time stamp of a console line: "HH:MM:SS.mmm", or with the date in
// ISO 8601 form for JSON lines; local time.
#pragma once

#include <chrono>
#include <string>

namespace mirqtools {

std::string clock_text(std::chrono::system_clock::time_point when, bool with_date);

}  // namespace mirqtools
