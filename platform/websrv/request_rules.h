// Text rules of the web server, apart from any I/O: the listen setting, the
// paths that may be published or requested, content types, and credential
// comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace mirqwebsrv {

struct ListenAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool ipv6 = false;
};

// "PORT", "*:PORT", "IPV4:PORT" or "[IPV6]:PORT"; surrounding blanks are
// ignored. Nothing when the text is anything else.
std::optional<ListenAddress> parse_listen(const char *text);

// The key under which a URL text given by the application is stored, or
// nothing when it is not acceptable (see set_websrv_url in mirqwebsrv.h).
std::optional<std::string> publish_key(const char *url);

// Whether a decoded request path may be looked up: absolute, no "." or ".."
// segment.
bool request_path_ok(std::string_view path);

// Decodes %-escapes of a request path in place, as the library would, and
// returns the new length. An encoded NUL empties the path instead (which
// request_path_ok refuses): cut there, "/desc.xml%00.txt" would name
// "/desc.xml".
size_t unescape_request_path(char *text);

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The user and password of a Basic Authorization header value; nothing when
// it is not Basic, its base64 is malformed, or it holds a NUL (which C-text
// credentials would silently cut, so "secret\0junk" would pass as "secret").
std::optional<BasicCredentials> parse_basic(std::string_view header);

// Content type for a path, from its extension.
const char *content_type_for(std::string_view path);

// Equality whose time depends on the lengths only, not on where the texts
// differ, so a client cannot guess credentials byte by byte.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace mirqwebsrv
