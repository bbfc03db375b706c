// A Digest client whose every field the test controls, so that a request
// can be captured and sent again, or sent with a count of its choosing.
#pragma once

#include <gnutls/crypto.h>

#include <cstdio>
#include <string>

namespace upnpapi_test {

inline std::string md5_hex(const std::string &text) {
    unsigned char digest[16];
    gnutls_hash_fast(GNUTLS_DIG_MD5, text.data(), text.size(), digest);
    std::string out;
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// A quoted parameter of a WWW-Authenticate value; "" when absent.
inline std::string challenge_param(const std::string &challenge, const std::string &name) {
    size_t at = challenge.find(name + "=\"");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    size_t end = challenge.find('"', at);
    return end == std::string::npos ? "" : challenge.substr(at, end - at);
}

struct DigestChallenge {
    std::string realm, nonce, opaque;
};

inline DigestChallenge parse_challenge(const std::string &challenge) {
    return {challenge_param(challenge, "realm"), challenge_param(challenge, "nonce"),
            challenge_param(challenge, "opaque")};
}

// The Authorization header line (qop=auth, MD5) of one request.
inline std::string digest_header(const DigestChallenge &c, const std::string &user, const std::string &password,
                                 const std::string &method, const std::string &uri, unsigned nc,
                                 const std::string &cnonce) {
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nc);
    std::string ha1 = md5_hex(user + ":" + c.realm + ":" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string response = md5_hex(ha1 + ":" + c.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce +
           "\", uri=\"" + uri + "\", algorithm=MD5, qop=auth, nc=" + count + ", cnonce=\"" + cnonce +
           "\", response=\"" + response + "\", opaque=\"" + c.opaque + "\"\r\n";
}

}  // namespace upnpapi_test
