// URL parsing and reference resolution on top of Boost.URL, with the leniency users expect.
#include "server/httpprobe/http_url.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace tw::server {

namespace {

// Turns typed URLs and Location values into HTTPURL objects. Both entry points first pass the raw
// text through loosen, which escapes what Boost.URL's strict grammar would refuse, then parse it
// and lower-case the scheme last. The accessors work out their answers from the stored URL on each
// call and keep no state of their own.
bool needsEscape(unsigned char c) {
    if (c >= 0x80) return true;
    switch (c) {
        case ' ':
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

// Percent-encodes, after the authority, the characters that typed URLs and Location headers
// often carry raw. The authority is left as it is so that a malformed host still fails.
core::Result<std::string> loosen(std::string_view s) {
    // This scan covers the authority too, so a tab, CR or LF fails anywhere in the text instead of
    // being escaped.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return core::Error("invalid control character in URL");
    }
    size_t from = 0;
    const size_t colon = s.find(':');
    const size_t firstDelim = s.find_first_of("/?#");
    size_t authority = std::string_view::npos;
    if (colon != std::string_view::npos &&
        (firstDelim == std::string_view::npos || colon < firstDelim) &&
        s.substr(colon + 1, 2) == "//") {
        authority = colon + 3;
    } else if (s.substr(0, 2) == "//") {
        authority = 2;
    }
    if (authority != std::string_view::npos) {
        const size_t end = s.find_first_of("/?#", authority);
        from = end == std::string_view::npos ? s.size() : end;
    }
    std::string out(s.substr(0, from));
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = from; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // '%' passes through unchanged, so existing escapes are not encoded twice and malformed
        // ones still reach the parser.
        if (needsEscape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void lowerScheme(boost::urls::url& u) {
    if (u.has_scheme()) u.set_scheme(core::asciiLower(u.scheme()));
}

}  // namespace

std::string HTTPURL::host() const {
    if (u_.host_type() == boost::urls::host_type::none) return {};
    return u_.host_address();
}

std::string HTTPURL::hostPort() const {
    std::string h(u_.encoded_host_and_port());
    if (!h.empty() && h.back() == ':') h.pop_back();  // "host:" names no port
    return h;
}

int HTTPURL::port() const {
    if (hasPort()) return static_cast<int>(u_.port_number());
    // This comparison relies on the scheme having been lower-cased.
    return scheme() == "https" ? 443 : 80;
}

std::string HTTPURL::target() const {
    std::string t(u_.encoded_path());
    if (t.empty()) t = "/";
    if (u_.has_query()) t += "?" + std::string(u_.encoded_query());
    return t;
}

core::Result<HTTPURL> parseAbsoluteURL(std::string_view text) {
    auto loose = loosen(text);
    if (!loose) return loose.error();
    auto parsed = boost::urls::parse_absolute_uri(*loose);
    if (!parsed) {
        // A fragment is not part of an absolute-URI; accept it the way links carry it.
        auto withFragment = boost::urls::parse_uri(*loose);
        if (!withFragment)
            return core::Error("parse " + std::string(text) + ": " +
                               withFragment.error().message());
        boost::urls::url u(*withFragment);
        lowerScheme(u);
        return HTTPURL(std::move(u));
    }
    // The parsed view points into loose, so the result needs this owning copy.
    boost::urls::url u(*parsed);
    lowerScheme(u);
    return HTTPURL(std::move(u));
}

core::Result<HTTPURL> resolveReference(const HTTPURL& base, std::string_view reference) {
    auto loose = loosen(reference);
    if (!loose) return loose.error();
    auto ref = boost::urls::parse_uri_reference(*loose);
    if (!ref) return core::Error("parse " + std::string(reference) + ": " + ref.error().message());
    boost::urls::url out;
    auto r = boost::urls::resolve(base.url(), *ref, out);
    if (!r) return core::Error("resolve " + std::string(reference) + ": " + r.error().message());
    lowerScheme(out);
    return HTTPURL(std::move(out));
}

}  // namespace tw::server
