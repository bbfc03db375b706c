// The simulator's state and its side of the control protocol, without any
// I/O: one received datagram in, at most one answer out, and events that say
// what happened. The server (server.h) owns the sockets and the clock.
#pragma once

#include "daemon_protocol.h"
#include "daemon_reports.h"
#include "json.h"
#include "secure_settings.h"
#include "variable_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upnpd_sim {

using mirqtools::json::Value;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

using mirqtools::daemon::DeviceKey;
using mirqtools::daemon::Outcome;
using mirqtools::daemon::Request;

struct Limits {
    std::size_t max_devices = 64;               // per application, so one cannot crowd out the others
    std::size_t max_all_devices = 4096;         // all applications together, a bound for memory
    std::size_t max_variables = 128;            // per device
    std::size_t max_device_bytes = 256 * 1024;  // texts kept per device
    std::size_t max_infos = 16;                 // info texts kept per device
    std::size_t max_secure = 128;               // secure switches kept per device
    std::size_t max_events = 1000;              // events kept for `upnpctl events`
    std::size_t max_pending = 256;              // messages awaiting the application's answer
};

struct Settings {
    std::string listen = "127.0.0.1:0";  // first device string
    std::string user;                    // second
    std::string password;                // third; never shown (the fourth to sixth stay empty)
    Limits limits;
};

struct Device {
    DeviceKey key;
    std::string app;  // application name, or the sender's path when it is not /var/tmp/me_<name>.ctl
    std::string id;   // the identifier, plain
    std::uint32_t reg_number = 0;
    std::string reg_text, reg_extra;
    std::vector<std::string> reg_list;
    unsigned registrations = 0;
    mirqtools::VariableStore variables;
    mirqtools::SecureSettings secure;
    bool auth_set = false;
    std::string auth_user;
    bool auth_password = false;  // whether one was given; the password itself is not kept
    std::deque<std::string> infos;
    std::uint64_t infos_total = 0;
    std::size_t bytes = 0;
};

struct Event {
    std::uint64_t seq = 0;
    DeviceKey key;  // the device concerned; empty when none
    WallClock::time_point when;
    std::string kind;
    std::string app;
    std::string device;   // plain identifier, empty when none
    Value detail;         // object with the kind's own members
    std::string summary;  // human text after kind, app and device
};

// A datagram to send: destination path and message text (framed on sending).
struct Outgoing {
    std::string to;
    std::string text;
};

// The outcome of a message of the simulator's own for whoever waits for it.
struct Completion {
    std::uint64_t waiter = 0;
    bool answered = false;    // false: no answer in time
    bool well_formed = true;  // false: the answer's code was not a number
    std::uint32_t code = 0;
    std::uint64_t first_event = 0;  // events from this one on happened meanwhile
    DeviceKey device;
};

enum class PendingKind { Action, Info, Down };

class Simulator : private mirqtools::daemon::DaemonHandlers {
public:
    using EventSink = std::function<void(const Event &)>;

    explicit Simulator(Settings settings);

    void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

    // One datagram as read: `bytes` are what was read (at most kMaxDatagram + 1),
    // `length` its real length, `sender` the sender's path ("" unnamed,
    // "@..." abstract). Returns the answer, if one is due; answers of the
    // application to our own messages complete a waiter (take_completions).
    std::optional<Outgoing> receive(std::string_view bytes, std::size_t length, std::string_view sender);

    // Our own messages. Each prepares the datagram; commit it after the
    // send succeeded, or report the failure with unreachable().
    struct Prepared {
        Outgoing out;
        std::uint32_t reqno = 0;
        std::string error;  // non-empty: nothing to send (errors:: word), message in `message`
        std::string message;
        // The event that commit() records.
        std::string event_kind;
        Value event_detail = Value::object();
        std::string event_summary;
    };
    // Fields 3 to 6 of an action (the daemon's own data) go out empty.
    Prepared prepare_action(const DeviceKey &key, std::string_view action,
                            const std::vector<std::pair<std::string, std::string>> &args);
    Prepared prepare_info(const DeviceKey &key, std::string_view info);
    Prepared prepare_auth(const DeviceKey &key, std::string_view user, std::string_view password);
    Prepared prepare_down(const DeviceKey &key);
    // The prepared message went out: wait for its answer until `deadline`.
    // For a device-down the device is forgotten now.
    void commit(const Prepared &p, PendingKind kind, const DeviceKey &key, std::uint64_t waiter,
                SteadyClock::time_point deadline);
    void unreachable(const DeviceKey &key, std::string_view what, std::string_view reason);

    // Waits that ran out by `now` become unanswered completions.
    void expire(SteadyClock::time_point now);
    std::optional<SteadyClock::time_point> next_deadline() const;
    std::vector<Completion> take_completions();
    // Forgets the waiter (its client went away); a late answer is still logged.
    void drop_waiter(std::uint64_t waiter);

    // Queries.
    const std::map<DeviceKey, Device> &devices() const { return devices_; }
    const Device *device(const DeviceKey &key) const;
    // Devices with this plain identifier, of the named application when `app` is not empty.
    std::vector<const Device *> find(std::string_view id, std::string_view app) const;
    const std::deque<Event> &events() const { return events_; }
    std::uint64_t next_event_seq() const { return next_event_; }

    // JSON forms for the command channel; secrets are never part of them.
    static Value to_json(const Device &d);
    static Value to_json(const Event &e);
    // "HH:MM:SS.mmm kind app device summary"
    static std::string line(const Event &e);

private:
    struct Pending {
        PendingKind kind;
        DeviceKey key;
        std::string app, id;
        std::uint32_t reqno;
        std::uint64_t waiter;
        std::uint64_t first_event;
        SteadyClock::time_point deadline;
    };

    // The requests of the applications (mirqtools::daemon parses and replies).
    Outcome register_device(const Request &r, const mirqtools::daemon::Registration &reg,
                            mirqtools::daemon::DeviceStrings &strings) override;
    Outcome remove_device(const Request &r) override;
    Outcome set_variable(const Request &r, const mirqtools::daemon::VariableRef &v) override;
    Outcome get_variable(const Request &r, mirqtools::daemon::VariableRef &v) override;
    Outcome set_info(const Request &r, const mirqtools::daemon::Info &info) override;
    void answered(const mirqtools::daemon::Answer &answer, const std::string &sender) override;
    void note(std::string_view kind, const DeviceKey &key, const std::string &app, const std::string &device,
              Value detail, const std::string &summary) override;

    Device *requested_device(const Request &r);
    Outcome apply_info(Device &d, const mirqtools::daemon::Info &info) const;
    void report_registration(const Request &r, const mirqtools::daemon::Registration &reg, bool again);
    void report(const Request &r, mirqtools::daemon::Report done);

    void drop(std::string_view sender, std::string_view reason, Value detail = Value::object());
    Event &emit(std::string kind, const DeviceKey &key, std::string app, std::string device, Value detail,
                std::string summary);
    std::uint32_t next_reqno();
    static std::size_t text_bytes(const Device &d);

    Settings settings_;
    EventSink sink_;
    std::map<DeviceKey, Device> devices_;
    std::deque<Event> events_;
    std::uint64_t next_event_ = 1;
    std::uint32_t reqno_ = 0;
    std::vector<Pending> pending_;
    std::deque<std::pair<std::string, std::uint32_t>> expired_;  // (app path, reqno) of waits that ran out
    std::vector<Completion> completions_;
};

}  // namespace upnpd_sim
