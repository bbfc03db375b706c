/*
 * Builds each event as one line, either padded text or a JSON object, and prints it to standard
 * output; the sequence number counts events in both forms, though the text form leaves it out.
 */
#include "console.h"

#include "clock_text.h"
#include "daemon_protocol.h"
#include "wire.h"

#include <chrono>

namespace upnpd_host {

void Console::event(std::string_view kind, std::string_view app, std::string_view device, const Value &detail,
                    std::string_view summary) {
    std::string line;
    if (json_) {
        Value v = Value::object();
        v.set("seq", seq_)
            .set("time", mirqtools::clock_text(std::chrono::system_clock::now(), true))
            .set("kind", kind)
            .set("app", app)
            .set("device", device);
        if (detail.is_object())
            for (const auto &[k, x] : detail.members()) v.set(k, x);
        v.set("summary", summary);
        line = mirqtools::json::dump(v);
    } else {
        std::string k(kind);
        // Pads short kinds to 13 characters so that the columns line up; a longer one such as
        // "refused-action" (14) is kept whole.
        if (k.size() < 13) k.resize(13, ' ');
        line = mirqtools::clock_text(std::chrono::system_clock::now(), false) + " " + k + " " +
               mirqtools::daemon::ident(app) + " " +
               (device.empty() ? std::string("-") : mirqtools::daemon::ident(device)) + "  " + std::string(summary);
    }
    ++seq_;
    std::printf("%s\n", line.c_str());
}

}  // namespace upnpd_host
