// Node creation, the control listener's start and the exposure warnings.
#include "server/control/control_startup.hpp"

#include "core/text.hpp"
#include "server/common/log.hpp"

namespace tw::server {

bool loopbackHost(std::string_view addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return false;
    std::string_view host = hp->first;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto ip = parseIP(host);
    return ip && unmap(*ip).is_loopback();
}

namespace {

// The integer part of v / 10^prec and its fraction without trailing zeros (".5"), or "".
std::string withFraction(uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string frac = std::to_string(v % scale);
    // Puts back the leading zeros that to_string drops. For v = 1050 and prec = 3 the remainder 50
    // becomes "050", then "05", and the result is "1.05"; without this it would read "1.5".
    frac.insert(0, static_cast<size_t>(prec) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::to_string(v / scale) + (frac.empty() ? "" : "." + frac);
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
    const bool neg = d.count() < 0;
    // The smallest count has no positive counterpart in the signed type, so 1 is added before
    // negating and again after the conversion to unsigned. For -200 ms: -199999999, then
    // 199999999, then 200000000.
    const uint64_t u =
        neg ? static_cast<uint64_t>(-(d.count() + 1)) + 1 : static_cast<uint64_t>(d.count());
    std::string out;
    if (u == 0) return "0s";
    // Below one second the largest unit that gives at least 1 is used: 1500000 ns become "1.5ms"
    // and 999 stay "999ns".
    if (u < 1'000'000'000) {
        if (u < 1'000) {
            out = std::to_string(u) + "ns";
        } else if (u < 1'000'000) {
            // The two escapes are the UTF-8 bytes of the sign. The letter after them isn't a hex
            // digit, so it doesn't run into the escape.
            out = withFraction(u, 3) + "\xC2\xB5s";  // µs
        } else {
            out = withFraction(u, 6) + "ms";
        }
    } else {
        const uint64_t secs = u / 1'000'000'000;
        // Joins the seconds within the minute and the nanoseconds. For 3723.5 s that is 3 s and
        // 500000000 ns, so "3.5s"; the 62 minutes then become "1h2m".
        const std::string s = withFraction(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
        const uint64_t mins = secs / 60;
        if (mins == 0) {
            out = s;
        } else if (mins < 60) {
            out = std::to_string(mins) + "m" + s;
        } else {
            // Zero minutes and seconds are kept, so 3600 s reads "1h0m0s". Hours are the largest
            // unit and just keep growing.
            out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
        }
    }
    return neg ? "-" + out : out;
}

std::shared_ptr<Node> startNode(const asio::any_io_executor& ex, const Config& cfg,
                                const std::vector<IPNet>& nets) {
    // Callers must expect null in the other modes; exposureWarnings accepts it.
    if (cfg.Mode != "node" && cfg.Mode != "both") return nullptr;
    auto node = newNode(ex, cfg.NodeToken, cfg.AllowPrivate, nets, defaultLimits);
    node->CenterKey = cfg.CenterKey;
    // Trimmed before the check below, so an identifier made of blanks counts as not set.
    node->ServerID = std::string(core::trimSpace(cfg.ServerID));
    if (!node->CenterKey.empty() && node->ServerID.empty()) {
        // Logs and carries on: the node is still created and returned.
        logLine("设置了中心密钥但没有 TW_SERVER_ID，将不接受中心签发的短期凭证");
    }
    return node;
}

// The order of the lines is fixed: at most one about the node, then the center, then private
// targets.
std::vector<std::string> exposureWarnings(const std::string& controlAddr, const Node* node,
                                          bool hasCenter, bool allowPrivate) {
    std::vector<std::string> lines;
    if (node && node->Public() && !loopbackHost(controlAddr)) {
        // The caps are read from the node itself, so the text follows the limits in force and not
        // the defaults.
        const Limits& l = node->Limits;
        lines.push_back("WARNING: this node is PUBLIC. Anyone who can reach " + controlAddr +
                        " can start bounded probes. Set TW_NODE_TOKEN or -node-token to "
                        "require a control token. Caps stay on: jobs=" +
                        std::to_string(l.MaxJobs) + " duration=" + durationText(l.MaxDuration) +
                        " interval>=" + durationText(l.MinInterval) +
                        " probes/s=" + std::to_string(l.MaxProbePerSec) +
                        " bandwidth=" + std::to_string(l.MaxBytesPerSec) + "B/s");
    } else if (node) {
        // A public node gets here just when the address is loopback, since the branch above took
        // the other case.
        lines.push_back(node->Public()
                            ? "node is public and bound to loopback; no control token is required"
                            : "node is private; a control token is required and is not logged");
    }
    if (hasCenter)
        lines.push_back("center API is on the control port; use HTTPS before exposing it");
    if (allowPrivate) {
        lines.push_back(
            "private and loopback targets are allowed; metadata addresses stay blocked");
    }
    return lines;
}

std::shared_ptr<ControlServer> startControl(asio::io_context& io, IoLoops& connectionLoops,
                                            const Config& cfg, HttpHandler handler,
                                            std::function<void(std::string)> onFailure) {
    ControlOptions options;
    options.connectionLoops = &connectionLoops;
    auto server = std::make_shared<ControlServer>(io, std::move(handler), options);
    // Done before anything is served, so an address that can't be used shows up at start-up and
    // not later through onFailure.
    if (auto st = server->listen(cfg.ControlAddr); !st) {
        fatal("control listen " + cfg.ControlAddr + ": " + st.error().message());
    }
    // Asks the listener, not the configuration, so the log shows the real port even when port 0
    // was set.
    const std::string where = endpointText(server->localEndpoint());
    // The certificate path alone chooses TLS; the key path isn't looked at here.
    const bool withTLS = !cfg.TLSCert.empty();
    if (withTLS) {
        logLine("node control listening with TLS on " + where);
    } else {
        logLine("node control listening on " + where +
                " (no TLS; put an HTTPS reverse proxy in front if this is reachable from the "
                "internet)");
    }
    auto serving = withTLS ? server->serveTLS(cfg.TLSCert, cfg.TLSKey) : server->serve();
    asio::co_spawn(server->executor(), std::move(serving),
                   [onFailure = std::move(onFailure)](std::exception_ptr e, core::Status st) {
                       if (e) {
                           // After an exception the status says nothing about the cause, so a
                           // fixed text is passed on.
                           onFailure("control server failed");
                       } else if (!st && !st.error().is(errServerClosed)) {
                           onFailure(st.error().message());
                       }
                   });
    return server;
}

}  // namespace tw::server
