#include "notify_timeout.h"

#include <libsoup/soup.h>

namespace upnpd_host {

namespace {

// Runs for every message queued on any session, before its connection is
// made: the session's time-out applies to the connections it makes.
gboolean on_queued(GSignalInvocationHint *, guint, const GValue *params, gpointer) {
    auto *session = static_cast<SoupSession *>(g_value_get_object(&params[0]));
    if (soup_session_get_timeout(session) != kClientTimeoutS) soup_session_set_timeout(session, kClientTimeoutS);
    return TRUE;
}

}  // namespace

void bound_client_requests() {
    // The class must exist for its signal to be found.
    g_type_class_unref(g_type_class_ref(SOUP_TYPE_SESSION));
    g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, on_queued, nullptr, nullptr);
}

}  // namespace upnpd_host
