// Credentials for the embedded web server, handed over by the daemon.
#include "channel.h"

#include "upnpapiurl/upnpapiurl.h"

int upnpapi_set_web_auth(const char *user, const char *password) { return upnpapiurl_hand_over_auth(user, password); }
