// One request to the daemon on the caller's thread: numbered, recorded as
// pending, formatted, sent, and waited for.
#include "api.h"

#include "dispatch/read_turn.h"
#include "registry/registry.h"
#include "wire/control_socket.h"
#include "wire/message_text.h"

#include <atomic>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds kRequestWait{kRequestWaitMs};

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

int upnpapi_transact(UpnpapiDevice *device, const char *keyword, RequestText &request, stringlist **values_out) {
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
    const size_t length = request.frame(keyword, identifier, seq);
    if (length == 0) {
        registry_remove_pending(device, seq);
        return UPNPAPI_ERR_TOO_LONG;
    }

    int result = UPNPAPI_ERR_TIMEOUT;
    bool taken = false;
    if (wire_send(request.message(), length) != 0) {
        result = UPNPAPI_ERR_SEND;
    } else {
        // The request reads the socket itself when nobody does; else it
        // sleeps until the reader hands it its reply, the end of its wait
        // or the end of the run.
        for (;;) {
            if (wait.woken() && registry_take_pending(device, seq, &code, values_out)) {
                result = code == 0 ? UPNPAPI_OK : UPNPAPI_ERR_FAILED;
                taken = true;
                break;
            }
            if (!replies_can_come(run) || std::chrono::steady_clock::now() >= give_up) break;
            // A woken wait whose entry cannot be taken (its device went)
            // sleeps out the rest.
            if (wait.woken() || !read_turn_lead(wait, give_up)) wait.wait_until(give_up);
        }
    }
    if (!taken) registry_remove_pending(device, seq);
    return result;
}
