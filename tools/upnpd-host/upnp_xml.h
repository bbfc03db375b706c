// Reading the XML that UPnP peers send: device descriptions, SCPDs and SOAP
// bodies. None of them needs a DTD, and a DTD is how entity expansion
// turns a few kilobytes into gigabytes, so a document that declares one is
// refused before anything after the declaration is read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

typedef struct _xmlDoc xmlDoc;

namespace upnpd_host {

// Larger than any description, SCPD or SOAP request the daemon handles.
constexpr std::size_t kMaxXmlDocument = 1024 * 1024;

struct XmlDocFree {
    void operator()(xmlDoc *d) const;
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The parsed document, or null with `error` set (not well-formed, a DTD,
// longer than kMaxXmlDocument). Nothing is ever fetched from the network.
XmlDoc read_upnp_xml(std::string_view text, std::string &error);

// The document written back as UTF-8 text (empty when that fails).
std::string write_xml(xmlDoc *doc);

}  // namespace upnpd_host
