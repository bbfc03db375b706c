/*
 * Sends an event whose value the application supplies itself, and keeps the daemon from sending
 * its own for the same variable. An info text is split into service, variable and value, the pair
 * of service and variable is remembered on the device, and the value goes to the matching service.
 * drop_application_events() later reads the remembered pairs.
 */
#include "application_events.h"

#include "daemon.h"
#include "daemon_reports.h"

namespace upnpd_host {

std::optional<ApplicationEvent> parse_application_event(std::string_view text) {
    // The caller must have checked the prefix; it is cut off here unseen.
    text.remove_prefix(kApplicationEvent.size());
    const std::size_t first = text.find(' ');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    // The value is all that follows the second blank: "event=S V a b" gives "a b" and "event=S V "
    // an empty value, but "event=S V" is refused.
    const std::size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1) return std::nullopt;
    return ApplicationEvent{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                            std::string(text.substr(second + 1))};
}

Outcome Daemon::application_event(const Request &r, HostDevice &d, const mirqtools::daemon::Info &info) {
    auto event = parse_application_event(info.text);
    if (!event)
        return mirqtools::daemon::refusal(mirqtools::daemon::kCodeMalformed, "event= needs SERVICE VARIABLE VALUE");
    // Remembered before the checks below, so the pair counts even when no event goes out now.
    d.application_events.insert({event->service, event->variable});
    report(&d, mirqtools::daemon::info_report(r, info));
    // A device not on offer or a secure variable gets no event, yet the application is told it was
    // accepted.
    if (!d.offered || d.secure.event(event->variable) != 0) return mirqtools::daemon::accepted();
    const auto &services = d.offered->fetched().description.services;
    // One index serves services, scpds and notify(), so their order must agree.
    for (std::size_t i = 0; i < services.size(); ++i)
        if (services[i].id == event->service && d.offered->fetched().scpds[i].evented(event->variable))
            d.offered->notify(i, event->variable, event->value);
    return mirqtools::daemon::accepted();
}

// `due` holds indexes into the services. The device must be on offer, as d.offered is used
// unchecked.
void Daemon::drop_application_events(const HostDevice &d, const std::string &variable, std::vector<std::size_t> &due) {
    const auto &services = d.offered->fetched().description.services;
    std::erase_if(due, [&](std::size_t i) { return d.application_events.contains({services[i].id, variable}); });
}

}  // namespace upnpd_host
