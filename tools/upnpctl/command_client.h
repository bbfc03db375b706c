// One request to the simulator's command socket and its answer.
#pragma once

#include "json.h"

#include <optional>
#include <string>

namespace upnpctl {

enum class CallError { None, NoSimulator, Broken };

// Sends `request` as one line and reads one line back, waiting at most
// `wait_ms` for the connection and the answer together (a full backlog
// included). On failure returns nullopt with `error` set and `why` a
// one-line reason.
std::optional<mirqtools::json::Value> call(const std::string &socket_path, const mirqtools::json::Value &request,
                                           int wait_ms, CallError &error, std::string &why);

}  // namespace upnpctl
