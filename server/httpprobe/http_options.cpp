// Reading the HTTP options object of probe requests.
#include "server/httpprobe/http_options.hpp"

namespace tw::server {

httpOptionsReq readHTTPOptions(json::Reader r) {
    httpOptionsReq o;
    r.get("version", o.Version);
    r.get("resolve", o.Resolve);
    r.get("method", o.Method);
    r.get("body", o.Body);
    r.get("referer", o.Referer);
    r.get("userAgent", o.UserAgent);
    r.get("cookies", o.Cookies);
    r.get("maxRedirects", o.MaxRedirects);
    return o;
}

void applyHTTPOptions(const httpOptionsReq& o, HTTPInput& in) {
    in.Version = o.Version;
    in.Resolve = o.Resolve;
    in.Method = o.Method;
    in.Body = o.Body;
    in.Referer = o.Referer;
    in.UserAgent = o.UserAgent;
    in.Cookies = o.Cookies;
    in.MaxRedirects = o.MaxRedirects.value_or(0);
    in.MaxSet = o.MaxRedirects.has_value();
}

}  // namespace tw::server
