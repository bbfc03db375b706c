// What the simulator and the command line share about their command channel:
// a Unix stream socket carrying one JSON object per line in each direction.
#pragma once

#include <cstddef>

namespace mirqtools {

inline constexpr const char *kDefaultCommandSocket = "/var/tmp/upnpd-sim.cmd";
// Longest request line the simulator reads; a longer one closes the connection.
inline constexpr std::size_t kMaxCommandLine = 256 * 1024;

// Error words of failed answers ({"ok":false,"error":WORD,"message":TEXT}).
namespace errors {
inline constexpr const char *kBadRequest = "bad-request";  // syntax or argument error
inline constexpr const char *kTooLong = "too-long";        // does not fit into one datagram
inline constexpr const char *kUnknownDevice = "unknown-device";
inline constexpr const char *kAmbiguousDevice = "ambiguous-device";
inline constexpr const char *kUnknownVariable = "unknown-variable";
inline constexpr const char *kTimeout = "timeout";          // the application did not answer
inline constexpr const char *kUnreachable = "unreachable";  // its socket is gone
inline constexpr const char *kBusy = "busy";                // a limit of the simulator
inline constexpr const char *kBadAnswer = "bad-answer";     // the application answered nonsense
}  // namespace errors

}  // namespace mirqtools
