// The desktop application's local probe engine beside the server's probers: tw-udp and tw-tcp
// median round-trip times of the application's loop and of tidewell-reflector's own prober
// against the same reflector in the same run, and the processor time of a local run at ten
// probes a second.
#include <signal.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/probe/probe_loop.hpp"
#include "server/probes/echo_probers.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the
// middle pair: {10, 1, 3, 2} gives 2.5. With no successful probe the result is 0, so read it
// beside the failure count.
double medianUs(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Processor time of this process (every thread), user and system together.
std::chrono::microseconds cpuTime() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // A timeval splits one duration into whole seconds and the remaining microseconds: 2 and
    // 500000 add up to 2,500,000 us.
    auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
}

tw::app::ProbeRequest requestFor(const std::string& profile, int port,
                                 std::chrono::milliseconds interval) {
    tw::app::ProbeRequest r;
    r.profileId = profile;
    r.target = "127.0.0.1";
    r.port = port;
    r.timeout = 1s;
    r.interval = interval;
    r.packetSize = 64;
    return r;
}

// `count` probes of the application's loop back to back; their round-trip times in µs.
std::vector<double> appProbes(const std::string& profile, int port, int count, int& failures) {
    std::vector<double> rtts;
    tw::app::ProbeLoop loop(nullptr, nullptr);
    int seen = 0;
    // waitFor blocks here until the loop's task ends, which keeps the locals captured by reference
    // alive for both callbacks. The first callback is the stop condition and reads the count the
    // second one raises.
    QCoro::waitFor(loop.run([&] { return seen >= count; },
                            [&](const tw::app::ProbeSample& s) {
                                // Failed probes count too, so a run where nothing answers still
                                // reaches its end. Round-trip times arrive in milliseconds: 0.05
                                // becomes 50 us.
                                ++seen;
                                if (s.rttMs)
                                    rtts.push_back(*s.rttMs * 1000.0);
                                else
                                    ++failures;
                            },
                            requestFor(profile, port, 0ms)));
    return rtts;
}

// `count` probes of the server's prober; their round-trip times in µs.
std::vector<double> serverProbes(tw::testing::IoThread& io, tw::server::prober& prober, int count,
                                 int& failures) {
    std::vector<double> rtts;
    io.run([&]() -> tw::server::awaitable<int> {
        for (int i = 0; i < count; ++i) {
            // The context is made anew for each probe, so each gets a full second; one shared
            // context would spread that second over the whole series.
            auto o = co_await prober.Probe(tw::server::Context().withTimeout(1s));
            if (o.HasRtt)
                rtts.push_back(static_cast<double>(o.Rtt.count()) / 1000.0);
            else
                ++failures;
        }
        co_return 0;
    }());
    return rtts;
}

struct CpuCost {
    double percentOfCore = 0;
    int samples = 0;
};

// A local run at one probe per `interval` for `duration`: processor time over wall time.
CpuCost localRunCost(const std::string& profile, int port, std::chrono::seconds duration) {
    tw::app::ProbeLoop loop(nullptr, nullptr);
    CpuCost cost;
    // Processor time is sampled around the whole run and covers every thread of this process, so
    // 100 means one core fully used. For example, 0.2 s of processor time over 20 s of wall time
    // gives 1 %.
    const auto cpuBefore = cpuTime();
    const auto start = Clock::now();
    QCoro::waitFor(loop.run([&] { return Clock::now() - start >= duration; },
                            [&](const tw::app::ProbeSample&) { ++cost.samples; },
                            requestFor(profile, port, 100ms)));
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    cost.percentOfCore = 100.0 * static_cast<double>((cpuTime() - cpuBefore).count()) /
                         static_cast<double>(wall.count());
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the first probe, since waitFor runs a Qt event loop.
    QCoreApplication app(argc, argv);
    int probes = 4000;
    int cpuSeconds = 20;
    // Stopping one short of argc guarantees that a matched option has a value after it; a trailing
    // option without one is ignored. The increment inside the match steps over that value.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--probes") probes = std::stoi(argv[++i]);
        if (a == "--cpu-seconds") cpuSeconds = std::stoi(argv[++i]);
    }
    const int tcpPort = tw::e2e::freePort();
    int udpPort = tw::e2e::freePort();
    while (udpPort == tcpPort) udpPort = tw::e2e::freePort();
    tw::e2e::Process reflector(tw::e2e::binPath("tidewell-reflector"),
                               {.args = {"-bind", "127.0.0.1", "-tcp-port", std::to_string(tcpPort),
                                         "-udp-port", std::to_string(udpPort)}});
    // Probing starts only after this text appears on the reflector's stderr; earlier probes could
    // fail merely because it was still starting.
    if (!reflector.waitForStderr("echo token check")) {
        std::fprintf(stderr, "reflector did not start\n%s", reflector.stderrText().c_str());
        return 1;
    }

    tw::testing::IoThread io;
    std::printf(
        "local probe engine beside the server's prober, %d probes each, 64-byte packets "
        "on loopback\n",
        probes);
    for (const std::string profile : {"tw-udp", "tw-tcp"}) {
        const int port = profile == "tw-udp" ? udpPort : tcpPort;
        // Host, port, timeout and packet size repeat what requestFor sets for the application's
        // side. Change them together, or the two medians no longer measure the same exchange.
        tw::server::jobSpec spec;
        spec.Host = "127.0.0.1";
        spec.Port = port;
        spec.Profile = profile;
        spec.IP = boost::asio::ip::make_address("127.0.0.1");
        spec.Timeout = 1s;
        spec.PacketSize = 64;
        auto prober = tw::server::newProber(spec);
        if (!prober) {
            std::fprintf(stderr, "%s\n", prober.error().message().c_str());
            return 1;
        }
        int appFailures = 0, serverFailures = 0, ignored = 0;
        // Warm-up results are dropped and their failures go to a separate counter, so neither
        // side's figures include them.
        appProbes(profile, port, 200, ignored);  // warm-up
        serverProbes(io, **prober, 200, ignored);
        // Alternate in slices, so both see the same conditions of the machine.
        std::vector<double> ours, theirs;
        // With the default 4000 probes, each side sends 1000 per slice, in turn.
        const int slices = 4;
        for (int s = 0; s < slices; ++s) {
            auto a = appProbes(profile, port, probes / slices, appFailures);
            ours.insert(ours.end(), a.begin(), a.end());
            auto b = serverProbes(io, **prober, probes / slices, serverFailures);
            theirs.insert(theirs.end(), b.begin(), b.end());
        }
        [[maybe_unused]] const auto closed = (*prober)->Close();
        // The medians are taken over the pooled samples of all slices, not averaged from one
        // median per slice.
        const double app = medianUs(ours), server = medianUs(theirs);
        std::printf("  %s  application loop, median RTT : %8.2f us (%d failed)\n", profile.c_str(),
                    app, appFailures);
        std::printf("  %s  server prober, median RTT    : %8.2f us (%d failed)\n", profile.c_str(),
                    server, serverFailures);
        // Positive means the application's loop is slower: 62.5 against 50 prints +12.50. The
        // target is only printed and does not affect the exit code.
        std::printf("  %s  difference                   : %+8.2f us (target at most +20 us)\n",
                    profile.c_str(), app - server);
    }

    std::printf("local run at 10 probes a second for %d s (engine alone, no window)\n", cpuSeconds);
    // The profiles run one after the other, so the default takes about 40 s. The reflector is a
    // separate process, so its own processor time stays out of these figures.
    for (const std::string profile : {"tw-udp", "tw-tcp"}) {
        const int port = profile == "tw-udp" ? udpPort : tcpPort;
        const CpuCost cost = localRunCost(profile, port, std::chrono::seconds(cpuSeconds));
        std::printf("  %s  %d samples, processor time %6.3f %% of one core (target at most 2 %%)\n",
                    profile.c_str(), cost.samples, cost.percentOfCore);
    }
    // The signal has to precede the wait, as the reflector is otherwise still serving.
    reflector.signal(SIGTERM);
    reflector.wait();
    return 0;
}
