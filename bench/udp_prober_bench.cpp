// tw-udp prober latency: 10 000 probes against our reflector on loopback, the median round-trip
// time the prober reports, beside `sockperf ping-pong` against `sockperf server` in the same run.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/probes/echo_probers.hpp"
#include "server/selection/dial_state.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/process.hpp"

using namespace std::chrono_literals;

namespace {

double medianUs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a command and returns what it printed.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int probes = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--probes") probes = std::stoi(argv[++i]);
    }
    const int udpPort = tw::e2e::freePort();
    tw::e2e::Process reflector(
        tw::e2e::binPath("tidewell-reflector"),
        {.args = {"-bind", "127.0.0.1", "-tcp-port", "0", "-udp-port", std::to_string(udpPort)}});
    if (!reflector.waitForStderr("echo token check")) {
        std::fprintf(stderr, "reflector did not start\n%s", reflector.stderrText().c_str());
        return 1;
    }

    tw::server::jobSpec spec;
    spec.Host = "127.0.0.1";
    spec.Port = udpPort;
    spec.Profile = "tw-udp";
    spec.IP = boost::asio::ip::make_address("127.0.0.1");
    spec.Timeout = 1s;
    spec.PacketSize = 64;
    tw::server::twUDP prober(spec);
    tw::testing::IoThread io;
    std::vector<double> rtts;
    rtts.reserve(static_cast<size_t>(probes));
    int failures = 0;
    auto runProbes = [&](int count, bool keep) {
        io.run([&]() -> tw::server::awaitable<int> {
            for (int i = 0; i < count; ++i) {
                auto o = co_await prober.Probe(tw::server::Context().withTimeout(1s));
                if (!keep) continue;
                if (o.HasRtt)
                    rtts.push_back(static_cast<double>(o.Rtt.count()) / 1000.0);
                else
                    ++failures;
            }
            co_return 0;
        }());
    };

    const int sockperfPort = tw::e2e::freePort();
    tw::e2e::Process server("/usr/bin/sockperf", {.args = {"server", "-i", "127.0.0.1", "-p",
                                                           std::to_string(sockperfPort)}});
    std::this_thread::sleep_for(300ms);
    // Alternate the two in slices so both see the same machine conditions.
    std::vector<double> theirs;
    runProbes(200, false);  // warm-up
    const int slices = 4;
    for (int slice = 0; slice < slices; ++slice) {
        runProbes(probes / slices, true);
        const std::string out =
            capture("sockperf ping-pong --full-rtt -i 127.0.0.1 -p " +
                    std::to_string(sockperfPort) + " -m 64 --mps=max -t 1 2>&1");
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(percentile 50\.000 =\s+([0-9.]+))"))) {
            theirs.push_back(std::stod(m[1]));
        }
    }
    const double ours = medianUs(rtts);
    const double peer = medianUs(theirs);

    std::printf("tw-udp prober, %zu probes (%d failed), 64-byte packets on loopback\n", rtts.size(),
                failures);
    std::printf("  tw-udp prober -> tidewell-reflector, median RTT : %8.2f us\n", ours);
    if (peer > 0) {
        std::printf(
            "  sockperf ping-pong -> sockperf server, median RTT: %8.2f us (median of %zu runs)\n",
            peer, theirs.size());
        std::printf(
            "  difference                                       : %+8.2f us (target at most +15 "
            "us)\n",
            ours - peer);
    } else {
        std::printf("  sockperf ping-pong gave no median\n");
    }
    reflector.signal(SIGTERM);
    reflector.wait();
    return 0;
}
