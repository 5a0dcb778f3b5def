// Reading and writing the HTTP options object of probe requests.
#include "server/httpprobe/http_options.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tw::server {

namespace {

// Any whole number is a readable limit; one beyond int is as out of range as 21 and is then
// refused by the probe with the limit's own message rather than as an unreadable request.
int clampToInt(int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

httpOptionsReq readHTTPOptions(json::Reader r) {
    httpOptionsReq o;
    r.get("version", o.Version);
    r.get("resolve", o.Resolve);
    r.get("method", o.Method);
    r.get("body", o.Body);
    r.get("referer", o.Referer);
    r.get("userAgent", o.UserAgent);
    r.get("cookies", o.Cookies);
    std::optional<int64_t> maxRedirects;
    r.get("maxRedirects", maxRedirects);
    if (maxRedirects) o.MaxRedirects = clampToInt(*maxRedirects);
    return o;
}

json::Record toJson(const httpOptionsReq& o) {
    json::Record r = json::Record::object();
    const std::pair<const char*, const std::string*> texts[] = {
        {"version", &o.Version}, {"resolve", &o.Resolve}, {"method", &o.Method},
        {"body", &o.Body},       {"referer", &o.Referer}, {"userAgent", &o.UserAgent},
        {"cookies", &o.Cookies}};
    for (const auto& [key, value] : texts) {
        if (!value->empty()) r[key] = *value;
    }
    if (o.MaxRedirects) r["maxRedirects"] = *o.MaxRedirects;
    return r;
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
