#include "xml_escape.h"

#include "upnpkit.h"

#include <cstring>

namespace upnpkit {

namespace {

const char *text_entity(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
    }
}

const char *attribute_entity(char c) {
    switch (c) {
    case '\n': return "&#10;";
    case '\t': return "&#9;";
    case '\r': return "&#13;";
    default: return text_entity(c);
    }
}

template <typename Entity>
std::string escape(std::string_view text, Entity entity) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (const char *e = entity(c))
            out += e;
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string escape_text(std::string_view text) { return escape(text, text_entity); }

std::string escape_attribute(std::string_view text) { return escape(text, attribute_entity); }

int copy_out(const std::string &text, char *buffer, std::uint32_t buffer_size, std::uint32_t *needed) {
    if (!buffer && buffer_size > 0) return UPNPAPI_ERR_PARAM;
    if (text.size() + 1 > UINT32_MAX) return UPNPAPI_ERR_TOO_LONG;
    const auto size = static_cast<std::uint32_t>(text.size() + 1);
    if (needed) *needed = size;
    if (!buffer || size > buffer_size) {
        if (buffer && buffer_size > 0) buffer[0] = '\0';
        return UPNPAPI_ERR_TOO_LONG;
    }
    std::memcpy(buffer, text.c_str(), size);
    return UPNPAPI_OK;
}

}  // namespace upnpkit

extern "C" {

int UpnpkitEscapeText(const char *text, char *buffer, uint32_t buffer_size, uint32_t *needed) {
    if (!text) return UPNPAPI_ERR_PARAM;
    return upnpkit::copy_out(upnpkit::escape_text(text), buffer, buffer_size, needed);
}

int UpnpkitEscapeAttribute(const char *text, char *buffer, uint32_t buffer_size, uint32_t *needed) {
    if (!text) return UPNPAPI_ERR_PARAM;
    return upnpkit::copy_out(upnpkit::escape_attribute(text), buffer, buffer_size, needed);
}

}  // extern "C"
