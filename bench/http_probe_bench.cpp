// HTTP probe phase times against caddy on loopback, beside curl's own phase times for the same
// requests in the same run (HTTP/1.1 and HTTP/2), and HTTP/3 relative to HTTP/2.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "server/httpprobe/http_probe.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/process.hpp"

using namespace tw;
using namespace tw::server;

namespace {

constexpr int rounds = 50;

// Milliseconds, one entry per request in each vector. connect and tls are spans of their own, ttfb
// and total run from the start of the request.
struct Phases {
    std::vector<double> dns, connect, tls, ttfb, total;
};

// Takes a copy because it sorts. An even count averages the two middle values: 1, 2, 3 and 10 give
// 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(const Outcome& o, const char* key) {
    // stod throws on text that is not a number, so ourOnce checks the status before asking for any
    // phase.
    return std::stod(o.detail(key));
}

// One I/O context for the whole run, as a node or the helper has.
asio::io_context io;

Outcome probeOnce(const HTTPInput& in) {
    const Context ctx;
    // run() leaves the context stopped once it is out of work; without the restart the next run()
    // would return at once and the outcome would stay as constructed.
    io.restart();
    Outcome out;
    asio::co_spawn(io, probeHTTP(ctx, in),
                   [&](std::exception_ptr, Outcome o) { out = std::move(o); });
    // Blocks until the probe has finished, so the coroutine and its handler may refer to ctx, in
    // and out.
    io.run();
    return out;
}

// curl's phases in milliseconds: connect and TLS as spans, first byte and total from the start.
bool curlOnce(const std::string& url, const std::string& root, const std::string& version,
              const std::string& dir, Phases& into) {
    e2e::ProcessOptions o;
    o.workDir = dir;
    o.args = {
        "-s",
        "-o",
        "/dev/null",
        "--cacert",
        root,
        version == "1.1" ? "--http1.1" : "--http2",
        "-w",
        "%{time_namelookup} %{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}",
        url};
    e2e::Process p("/usr/bin/curl", std::move(o));
    if (p.wait(std::chrono::seconds(10)) != 0) return false;
    std::istringstream in(p.stdoutText());
    double lookup, connect, app, start, total;
    // Nothing is stored until all five figures have been read, so the vectors keep equal lengths.
    if (!(in >> lookup >> connect >> app >> start >> total)) return false;
    into.dns.push_back(lookup * 1000);
    // curl reports seconds counted from the start, so the spans are differences: lookup 0.0010,
    // connect 0.0012 and TLS 0.0042 give 0.2 ms and 3 ms.
    into.connect.push_back((connect - lookup) * 1000);
    into.tls.push_back((app - connect) * 1000);
    into.ttfb.push_back(start * 1000);
    into.total.push_back(total * 1000);
    return true;
}

bool ourOnce(const HTTPInput& in, Phases& into) {
    const Outcome o = probeOnce(in);
    if (o.Status != "ok") {
        std::cerr << "probe failed: " << o.Note << "\n";
        return false;
    }
    into.dns.push_back(ms(o, "dnsMs"));
    into.connect.push_back(ms(o, "connectMs"));
    into.tls.push_back(ms(o, "tlsMs"));
    into.ttfb.push_back(ms(o, "ttfbMs"));
    into.total.push_back(ms(o, "totalMs"));
    return true;
}

// Within 10 % of curl's figure, or within 0.2 ms of it.
const char* verdict(double ours, double theirs) {
    // The fixed allowance keeps very short phases from failing on noise: 0.35 ms against 0.20
    // passes, while 5.6 against 5.0 exceeds both limits. Being faster passes at any distance.
    return (ours <= theirs * 1.10 || ours - theirs <= 0.2) ? "ok" : "SLOWER";
}

void row(const char* phase, double ours, double theirs) {
    std::printf("  %-8s ours %8.3f ms   curl %8.3f ms   ratio %5.2f   %s\n", phase, ours, theirs,
                theirs > 0 ? ours / theirs : 0.0, verdict(ours, theirs));
}

}  // namespace

int main() {
    testpeers::Caddy caddy;
    const std::string url = caddy.url("/");
    const std::string dir = e2e::makeTempDir();
    std::printf("HTTP probe against caddy at %s, %d requests each, medians\n", url.c_str(), rounds);

    HTTPInput base;
    base.Target = url;
    base.Allow4 = base.Allow6 = true;
    base.Roots = caddy.rootCert;
    base.Timeout = std::chrono::seconds(5);

    double h2Total = 0, h2Connect = 0;
    for (const std::string version : {"1.1", "2"}) {
        HTTPInput in = base;
        in.Version = version;
        Phases ours, theirs;
        // Warm both sides once (caddy's first handshake, the curl binary in the page cache).
        ourOnce(in, ours);
        curlOnce(url, caddy.rootCert, version, dir, theirs);
        // Drops the warm-up figures, so the medians cover just the measured rounds.
        ours = theirs = Phases{};
        for (int i = 0; i < rounds; ++i) {  // interleaved, so drift hits both alike
            if (!ourOnce(in, ours) || !curlOnce(url, caddy.rootCert, version, dir, theirs))
                return 1;
        }
        std::printf(
            "HTTP/%s (name lookup: ours %.3f ms, curl %.3f ms; first byte and total include it)\n",
            version.c_str(), median(ours.dns), median(theirs.dns));
        row("connect", median(ours.connect), median(theirs.connect));
        row("tls", median(ours.tls), median(theirs.tls));
        row("ttfb", median(ours.ttfb), median(theirs.ttfb));
        row("total", median(ours.total), median(theirs.total));
        if (version == "2") {
            // Kept for the HTTP/3 part, which has no curl run beside it.
            h2Total = median(ours.total);
            h2Connect = median(ours.connect) + median(ours.tls);
        }
    }

    HTTPInput in = base;
    in.Version = "3";
    Phases h3;
    ourOnce(in, h3);
    h3 = Phases{};
    for (int i = 0; i < rounds; ++i) {
        if (!ourOnce(in, h3)) return 1;
    }
    std::printf("HTTP/3 (connect and TLS both span the request; no first-byte mark)\n");
    // For HTTP/3 the connect figure includes the request, while the HTTP/2 figure stops at the end
    // of TLS; the totals below are the like-for-like pair.
    std::printf("  handshake+request %8.3f ms   HTTP/2 connect+tls %8.3f ms\n", median(h3.connect),
                h2Connect);
    std::printf("  total             %8.3f ms   HTTP/2 total       %8.3f ms   ratio %5.2f\n",
                median(h3.total), h2Total, h2Total > 0 ? median(h3.total) / h2Total : 0.0);
    // A SLOWER verdict is printed but does not change the exit status; a failed request in the
    // measured rounds does.
    return 0;
}
