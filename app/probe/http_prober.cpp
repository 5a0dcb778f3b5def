// The http prober: each probe is one request line to the run's helper process.
#include "app/probe/http_helper_session.hpp"
#include "app/probe/loop_engine.hpp"

namespace tw::app {

Json httpRequestJson(const ProbeRequest& request) {
    Json http = Json::object();
    http["version"] = request.version;
    http["resolve"] = request.resolve;
    http["method"] = request.method;
    http["body"] = request.body;
    http["referer"] = request.referer;
    http["userAgent"] = request.userAgent;
    http["cookies"] = request.cookies;
    http["maxRedirects"] = request.maxRedirects;
    Json line = Json::object();
    line["profile"] = "http";
    line["target"] = request.target;
    line["port"] = request.port;
    line["timeoutMs"] = request.timeout.count();
    line["allowIPv4"] = request.allowIPv4;
    line["allowIPv6"] = request.allowIPv6;
    line["http"] = std::move(http);
    return line;
}

QCoro::Task<core::Outcome> LoopEngine::httpProbe(const ProbeRequest& request) {
    if (!helper_) helper_ = std::make_shared<HttpHelperSession>(helperReplyLimit);
    // The probe keeps its session while it waits, even when close() lets go of it.
    const auto helper = helper_;
    co_return co_await helper->probe(httpRequestJson(request));
}

}  // namespace tw::app
