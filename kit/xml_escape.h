// XML escaping of texts and attribute values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace upnpkit {

std::string escape_text(std::string_view text);
// As escape_text, and the white space an XML reader would normalise.
std::string escape_attribute(std::string_view text);

// Copies text and its NUL into buffer when it fits; the C functions' result.
int copy_out(const std::string &text, char *buffer, std::uint32_t buffer_size, std::uint32_t *needed);

}  // namespace upnpkit
