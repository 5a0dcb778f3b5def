// URLs of HTTP probe targets: building one from what the user typed, and following a Location
// header relative to the current URL.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::server {

// An absolute http or https URL with a host.
class HTTPURL {
  public:
    HTTPURL() = default;
    explicit HTTPURL(boost::urls::url u) : u_(std::move(u)) {}

    std::string text() const { return std::string(u_.buffer()); }
    std::string scheme() const { return std::string(u_.scheme()); }
    // The host without brackets, percent-escapes decoded.
    std::string host() const;
    // Host and port as the URL writes them (IPv6 in brackets), no user information.
    std::string hostPort() const;
    // The URL's port, or the scheme's default when it names none.
    int port() const;
    bool hasPort() const { return u_.has_port() && !u_.port().empty(); }
    // Path and query as they go on the request line.
    std::string target() const;

    const boost::urls::url& url() const { return u_; }
    boost::urls::url& url() { return u_; }

  private:
    boost::urls::url u_;
};

// Parses an absolute URL leniently (spaces and other characters browsers accept are
// percent-encoded in the path, query and fragment); the scheme is lower-cased. Control
// characters and malformed escapes fail. Any scheme is accepted here.
core::Result<HTTPURL> parseAbsoluteURL(std::string_view text);

// Resolves a reference (a Location header value) against base, the usual way for links.
core::Result<HTTPURL> resolveReference(const HTTPURL& base, std::string_view reference);

}  // namespace tw::server
