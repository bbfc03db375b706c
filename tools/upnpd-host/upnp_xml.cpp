/*
 * Turns UPnP text into owned libxml2 documents and back. A DTD is refused in two steps: the SAX
 * hook raises a flag through the context's _private pointer and stops the parser, then
 * read_upnp_xml looks at the flag before the result, so that a DTD is not reported as malformed
 * XML.
 */
#include "upnp_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace upnpd_host {

namespace {

// Called for <!DOCTYPE ...>, internal subset or not, before its first
// declaration is parsed.
void refuse_dtd(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool *>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

}  // namespace

void XmlDocFree::operator()(xmlDoc *d) const { xmlFreeDoc(d); }

XmlDoc read_upnp_xml(std::string_view text, std::string &error) {
    // Checked first, which also keeps the size within the int that libxml2 takes.
    if (text.size() > kMaxXmlDocument) {
        error = "longer than " + std::to_string(kMaxXmlDocument) + " bytes";
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        error = "no memory for the XML parser";
        return nullptr;
    }
    bool dtd = false;
    // The flag lives in this call's frame; the context that points to it is freed before the call
    // returns.
    ctxt->_private = &dtd;
    ctxt->sax->internalSubset = refuse_dtd;
    XmlDoc doc(xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlFreeParserCtxt(ctxt);
    if (dtd) {
        error = "the document has a DTD (<!DOCTYPE>), which UPnP documents never need";
        return nullptr;
    }
    if (!doc) error = "not well-formed XML";
    return doc;
}

std::string write_xml(xmlDoc *doc) {
    xmlChar *dumped = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &dumped, &size, "utf-8");
    if (!dumped) return {};
    // The dump is libxml2's own allocation, so it is copied and then released with xmlFree.
    std::string out(reinterpret_cast<const char *>(dumped), static_cast<std::size_t>(size));
    xmlFree(dumped);
    return out;
}

}  // namespace upnpd_host
