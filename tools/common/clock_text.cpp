/*
 * Formats a system clock time as local-time text, taking the calendar fields from localtime_r and
 * the milliseconds from the time point itself.
 */
#include "clock_text.h"

#include <cstdio>
#include <ctime>

namespace mirqtools {

std::string clock_text(std::chrono::system_clock::time_point when, bool with_date) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The calendar fields stop at whole seconds; a count of 12345 ms leaves 345 here, printed as
    // ".345".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char buf[64];
    if (with_date)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(ms));
    return buf;
}

}  // namespace mirqtools
