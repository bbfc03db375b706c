// One request to the daemon on the caller's thread: numbered, recorded as
// pending, formatted, sent, and waited for.
#include "api.h"

#include "dispatch/read_turn.h"
#include "registry/registry.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

constexpr std::chrono::milliseconds kRequestWait{kRequestWaitMs};
constexpr std::chrono::milliseconds kPollInterval{10};

std::atomic<uint32_t> next_seq{0};
// Odd while a receiver reads the daemon's replies; each start and each stop
// of one moves it on. A request whose run ended stops waiting at once.
std::atomic<uint32_t> reply_run{0};

bool replies_can_come(uint32_t run) { return run % 2 == 1 && reply_run.load() == run; }

}  // namespace

void upnpapi_replies_opened() { reply_run.fetch_add(1); }

void upnpapi_replies_closed() {
    reply_run.fetch_add(1);
    PendingWait::wake_all();
}

int upnpapi_transact(UpnpapiDevice *device, const char *keyword, const char *payload, stringlist **values_out) {
    char buffer[kMaxMessage];  // filled by the format, not cleared: 8 KB per request
    int32_t code = 0;
    // The send and the wait for the reply share one bound.
    const auto give_up = std::chrono::steady_clock::now() + kRequestWait;
    const uint32_t run = reply_run.load();
    const uint32_t seq = next_seq.fetch_add(1);

    // Registered before the entry exists, so that no completion can slip
    // past it: until it is woken, the entry is not done.
    PendingWait wait(device, seq);
    // The entry is added and the identifier copied in one hold of the
    // registry; the record may go as soon as it is let go.
    char identifier[kIdentifierSize];
    if (registry_add_pending(device, seq, identifier) != RegistryStatus::Done) return UPNPAPI_ERR_FAILED;
    int n = payload ? std::snprintf(buffer, sizeof buffer, "%s:%s:%u:%s", keyword, identifier, seq, payload)
                    : std::snprintf(buffer, sizeof buffer, "%s:%s:%u", keyword, identifier, seq);
    if (n < 0 || static_cast<size_t>(n) >= kMaxMessage - 1) {
        registry_remove_pending(device, seq);
        return UPNPAPI_ERR_TOO_LONG;
    }

    int result = UPNPAPI_ERR_TIMEOUT;
    bool taken = false;
    // Joined before the send, so that the receiver, which gives the socket
    // up once every waiting requester has its reply, counts this one.
    ReadTurn turn(wait);
    if (wire_send(buffer, static_cast<size_t>(n) + 1) != 0) {
        result = UPNPAPI_ERR_SEND;
    } else {
        // Read while it is this request's turn, else polled every interval,
        // which a completion or the turn cuts short, until the request's
        // wait is spent; the last poll comes at its end.
        for (;;) {
            if (wait.woken() && registry_take_pending(device, seq, &code, values_out)) {
                result = code == 0 ? UPNPAPI_OK : UPNPAPI_ERR_FAILED;
                taken = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!replies_can_come(run) || now >= give_up) break;
            if (!turn.read_one(give_up)) wait.wait_until(std::min(now + kPollInterval, give_up));
        }
    }
    if (!taken) registry_remove_pending(device, seq);
    return result;
}
