/*
 * Serves the requests that applications send over the host socket and keeps one HostDevice per
 * registered key in devices_. receive() passes a datagram to handle_datagram(), which calls back
 * into the handlers here and may return a reply to send at once. The handlers look the device up
 * by its key, change it and report to the console. A description=URL is answered later: its
 * Outcome is deferred, and the reply travels with the fetch into offer(). A send that finds the
 * application's socket gone runs vanished(), so devices may disappear during it.
 */
#include "daemon.h"

#include "daemon_reports.h"
#include "wire.h"

#include <algorithm>
#include <sys/random.h>

namespace upnpd_host {

namespace wire = mirqtools::wire;
using namespace mirqtools::daemon;
using wire::show;

namespace {

// Each device is a root device of its own on the network (SSDP, HTTP), so
// few in all; a quarter of them per application.
constexpr DeviceLimits kMaxDevices = {16, 64};
constexpr std::size_t kMaxVariables = 256;  // per device
constexpr std::size_t kMaxDeviceBytes = 256 * 1024;
constexpr std::size_t kMaxSecure = 128;  // switches per device
// Texts kept from the registration and the credentials.
constexpr std::size_t kMaxTypeText = 1024;
constexpr std::size_t kMaxCredentials = 1024;
constexpr const char *kDescription = "description=";
// The application's consent to Get actions answered from the stored variables.
constexpr const char *kAnswerGets = "answer-gets=";
// What the application's web server is told to listen on: a free loopback port.
constexpr const char *kListen = "127.0.0.1:0";
// The web servers' default user name; the password is random per daemon run,
// so that a protected URL needs the application's own credentials.
constexpr const char *kWebUser = "admin";
// The description and every SCPD must be in before the library stops
// waiting for the reply (3 s).
constexpr unsigned kFetchMs = 2500;

// Turns 16 random bytes into 32 lower-case hex digits, the high half of a byte first: 0xA7 becomes
// "a7".
std::string random_password() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom() may deliver fewer bytes than asked or be interrupted, so the loop asks for the
    // rest until all 16 are in.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// What an info request changes of the device; a refusal when it cannot.
Outcome apply_info(HostDevice &d, const Info &info) {
    switch (info.kind) {
    case Info::Kind::SecureAction:
    case Info::Kind::SecureEvent: return set_secure_switch(d.secure, info, kMaxSecure);
    case Info::Kind::Auth:
        // The limit is on both texts together: 1,000 and 24 characters pass, 1,000 and 25 are
        // refused, and the credentials set before then stay.
        if (info.user.size() + info.password.size() > kMaxCredentials)
            return refusal(kCodeMalformed,
                           "SETAUTH credentials longer than " + std::to_string(kMaxCredentials) + " characters");
        d.auth_set = true;
        d.auth_user = info.user;
        d.auth_password = info.password;
        break;
    case Info::Kind::Text:
        // rfind() from position 0 matches at the start of the text only. "answer-gets=1" leaves
        // "1" and turns the stored answers on, "answer-gets=0" turns them off, and anything else
        // after the sign is refused with the setting unchanged.
        if (info.text.rfind(kAnswerGets, 0) == 0) {
            const std::string value = info.text.substr(std::string_view(kAnswerGets).size());
            if (value != "0" && value != "1") return refusal(kCodeMalformed, "answer-gets= takes 1 or 0");
            d.answers_gets = value == "1";
        }
        break;  // any other info text is only shown
    }
    return accepted();
}

}  // namespace

// The callbacks capture this, so the daemon must stay at its address while they can run. A request
// number counts as waiting for as long as it is in actions_, which is what the deadlines ask
// before they expire it.
Daemon::Daemon(HostSocket &socket, Console &console, Network &network, SoupSession *session)
    : socket_(socket), console_(console), network_(network), session_(session), web_password_(random_password()),
      deadlines_(
          kActionMs, [this](std::uint32_t reqno) { return actions_.contains(reqno); },
          [this](std::uint32_t reqno) { action_expired(reqno); }),
      held_([this](const HeldOffers::Held &held, const char *why) { hold_ended(held, why); }) {
    socket_.on_gone([this](const std::string &app_path) { vanished(app_path); });
}

// shutdown() comes first, while the members it works on still exist. The socket is a reference and
// outlives the daemon, so its callback is then cleared, or it would call into a destroyed object.
Daemon::~Daemon() {
    shutdown();
    socket_.on_gone({});
}

// A null device is allowed and gives an empty application and device in the line.
void Daemon::emit(std::string_view kind, const HostDevice *d, const Value &detail, const std::string &summary) {
    console_.event(kind, d ? d->app : "", d ? d->id : "", detail, summary);
}

void Daemon::note(std::string_view kind, const DeviceKey & /*key*/, const std::string &app, const std::string &device,
                  Value detail, const std::string &summary) {
    console_.event(kind, app, device, detail, summary);
}

void Daemon::drop(const std::string &sender, const std::string &reason) {
    Value detail = Value::object();
    detail.set("reason", reason);
    console_.event("dropped", sender.empty() ? "(unnamed)" : app_of(sender), "", detail, reason);
}

// vanished() may remove devices of this application, so a caller must not use a HostDevice of it
// after this call.
void Daemon::send(const std::string &to, const std::string &text) {
    if (socket_.send(to, text) == SendResult::Gone) vanished(to);
}

// The counter wraps: after 4,294,967,295 comes 1, because 0 is skipped.
std::uint32_t Daemon::next_reqno() {
    if (++reqno_ == 0) ++reqno_;  // 0 stays for the answer to a device-down
    return reqno_;
}

void Daemon::receive(const HostSocket::Datagram &d) {
    if (auto reply = handle_datagram(*this, d.bytes, d.length, d.sender)) send(d.sender, *reply);
}

// Returns null for a key that is not registered. The pointer belongs to devices_ and is good until
// the device is forgotten.
HostDevice *Daemon::requested(const Request &r) {
    auto it = devices_.find(r.key);
    return it == devices_.end() ? nullptr : it->second.get();
}

// A new key creates a device, and a known key updates the existing one in place, so its variables,
// switches and credentials survive a second registration.
Outcome Daemon::register_device(const Request &r, const Registration &reg, DeviceStrings &strings) {
    auto it = devices_.find(r.key);
    const bool again = it != devices_.end();
    if (!again)
        if (Outcome room = room_for_device(devices_, r.key, kMaxDevices); room.code != kCodeOk) return room;
    // Tested before the device is created, so that a refusal leaves no half-registered entry in
    // devices_.
    if (reg.text.size() > kMaxTypeText) return refusal(kCodeLimit, "registration text too long");
    if (!again) it = devices_.emplace(r.key, std::make_unique<HostDevice>(*this, r.key)).first;
    HostDevice &d = *it->second;
    d.app = r.app;
    d.id = r.id;
    d.type = reg.text;
    strings = {kListen, kWebUser, web_password_};
    Value detail = Value::object();
    detail.set("seq", r.seq).set("reg_text", reg.text).set("again", again);
    emit("register", &d, detail,
         "type " + show(reg.text, 100) + (again ? " (registered again; variables kept)" : "") +
             "; offered once the application sends description=URL");
    return accepted();
}

Outcome Daemon::remove_device(const Request &r) {
    HostDevice *d = requested(r);
    if (!d) return unknown_device(r);
    // Reported before forget(), because the report reads the application and id through d.
    report(d, remove_report(r));
    forget(r.key);
    return accepted();
}

Outcome Daemon::set_variable(const Request &r, const VariableRef &v) {
    HostDevice *d = requested(r);
    if (!d) return unknown_device(r);
    const mirqtools::Variable *before = d->variables.exact(v.service, v.name);
    // A variable that is already stored passes the count limit: with 256 stored, a new value for
    // one of them is accepted and a 257th is refused.
    if (!before && d->variables.size() >= kMaxVariables)
        return refusal(kCodeLimit, "too many variables (at most " + std::to_string(kMaxVariables) + " per device)");
    if (d->variables.bytes_after(v.service, v.name, v.value) > kMaxDeviceBytes)
        return refusal(kCodeLimit, "too much text stored for this device");
    // The report and the list of services due an event are both made before set(): they compare
    // with the old value, and before points into the store that set() changes. The event goes out
    // last, when the new value is stored.
    const Report done = setvar_report(r, v, before);
    const std::vector<std::size_t> due = events_due(*d, v.service, v.name, v.value);
    d->variables.set(v.service, v.name, v.value);
    report(d, done);
    notify(*d, due, v.name, v.value);
    return accepted();
}

Outcome Daemon::get_variable(const Request &r, VariableRef &v) {
    HostDevice *d = requested(r);
    if (!d) return unknown_device(r);
    if (Outcome read = read_variable(r, d->variables, v); read.code != kCodeOk) return read;
    report(d, getvar_report(r, v));
    return accepted();
}

Outcome Daemon::set_info(const Request &r, const Info &info) {
    HostDevice *d = requested(r);
    if (!d) return unknown_device(r);
    // Caught here and not in apply_info(), since its reply has to wait for the fetch.
    if (info.kind == Info::Kind::Text && info.text.rfind(kDescription, 0) == 0)
        return fetch_description(r, *d, info.text.substr(std::string_view(kDescription).size()));
    if (Outcome applied = apply_info(*d, info); applied.code != kCodeOk) return applied;
    report(d, info_report(r, info));
    return accepted();
}

void Daemon::report(const HostDevice *d, const Report &done) { emit(done.kind, d, done.detail, done.summary); }

Outcome Daemon::fetch_description(const Request &r, HostDevice &d, const std::string &url) {
    // A newer description= replaces a fetch still under way.
    if (d.fetch) d.fetch->cancel();
    unsigned prefix = ++prefix_;
    // The head of the reply is built now and copied into the callback, because the request r is
    // only borrowed for this call.
    std::string reply = reply_head(r);
    DeviceKey key = d.key;
    d.fetch = DescriptionFetch::start(session_, url, kFetchMs,
                                      [this, key, prefix, reply](std::optional<FetchedDevice> f, const std::string &e) {
                                          // The device is looked up again by key, as it may have
                                          // been removed while the fetch ran; then the result is
                                          // dropped. Capturing d instead could leave a dangling
                                          // reference.
                                          auto it = devices_.find(key);
                                          if (it != devices_.end()) offer(*it->second, prefix, std::move(f), e, reply);
                                      });
    Value detail = Value::object();
    detail.set("seq", r.seq).set("url", url);
    emit("description", &d, detail, "fetching " + show(url, 160));
    if (!d.fetch) return refusal(kCodeNotOffered, "not a usable URL: " + show(url, 100));
    Outcome later;
    // Marks the request as not answered yet; offer() receives the reply head to answer with.
    later.deferred = true;
    return later;
}

}  // namespace upnpd_host
