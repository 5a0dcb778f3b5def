// tw-udp prober latency: 10 000 probes against our reflector on loopback, the median round-trip
// time the prober reports, beside the limit in the same run: a minimal blocking ping-pong in plain
// C calls against the same reflector (and against a C echo of its own), and `sockperf ping-pong`
// against `sockperf server`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/echo_packet.hpp"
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

// --- the limit: blocking ping-pong with nothing but the socket calls ----------------------------
// Written the way a C program would be (no C++ on the timed path), so the gap to the prober is
// everything the prober adds between its send and the moment it times the reply.

static double monoUs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static struct sockaddr_in loopbackAddr(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static double realUs(const struct timespec* t) {
    return (double)t->tv_sec * 1e6 + (double)t->tv_nsec / 1e3;
}

// `count` round trips of `request` (an echo request whose sequence field it bumps) to the port;
// each round trip whose reply carries the right sequence goes into `out`, in microseconds.
// Timed around the two calls; with `kernelStamp`, until the arrival the kernel stamped on the
// reply instead (SO_TIMESTAMPNS, wall clock), which is how the prober times its replies.
static int cPingPong(int port, const uint8_t* request, size_t len, int count, int kernelStamp,
                     std::vector<double>& out) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct timeval limit = {1, 0};  // a lost datagram must not stop the bench
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int on = 1;
    if (kernelStamp) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    struct sockaddr_in to = loopbackAddr(port);
    uint8_t req[2048], reply[2048];
    memcpy(req, request, len);
    int failed = 0;
    for (uint32_t seq = 1; seq <= (uint32_t)count; ++seq) {
        memcpy(req + 8, &seq, 4);  // the sequence field, little-endian as on every host we run
        if (!kernelStamp) {
            double t0 = monoUs();
            sendto(fd, req, len, 0, (struct sockaddr*)&to, sizeof to);
            ssize_t n = recvfrom(fd, reply, sizeof reply, 0, NULL, NULL);
            double t1 = monoUs();
            if (n == (ssize_t)len && memcmp(reply + 8, &seq, 4) == 0)
                out.push_back(t1 - t0);
            else
                ++failed;
            continue;
        }
        struct timespec sent, arrived = {0, 0};
        union {
            char buf[CMSG_SPACE(sizeof(struct timespec))];
            struct cmsghdr align;
        } control;
        struct iovec iov = {reply, sizeof reply};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        clock_gettime(CLOCK_REALTIME, &sent);
        sendto(fd, req, len, 0, (struct sockaddr*)&to, sizeof to);
        ssize_t n = recvmsg(fd, &msg, 0);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        }
        if (n == (ssize_t)len && memcmp(reply + 8, &seq, 4) == 0 && arrived.tv_sec != 0)
            out.push_back(realUs(&arrived) - realUs(&sent));
        else
            ++failed;
    }
    close(fd);
    return failed;
}

// A blocking echo in the same C calls: the floor of a round trip on this machine, with no
// reflector logic at all. An empty datagram stops it.
struct CEcho {
    int fd = -1;
    int port = 0;
    std::thread thread;

    CEcho() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = loopbackAddr(0);
        bind(fd, (struct sockaddr*)&a, sizeof a);
        socklen_t alen = sizeof a;
        getsockname(fd, (struct sockaddr*)&a, &alen);
        port = ntohs(a.sin_port);
        thread = std::thread([fd = fd] {
            uint8_t buf[2048];
            for (;;) {
                struct sockaddr_in from;
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &flen);
                if (n <= 0) return;
                sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, flen);
            }
        });
    }
    ~CEcho() {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = loopbackAddr(port);
        sendto(s, "", 0, 0, (struct sockaddr*)&a, sizeof a);
        close(s);
        thread.join();
        close(fd);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int probes = 10000;
    bool oursOnly = false;  // for profiling the prober alone
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--probes" && i + 1 < argc) probes = std::stoi(argv[++i]);
        if (std::string(argv[i]) == "--ours-only") oursOnly = true;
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

    // The same request the prober sends, for the C ping-pong.
    const std::vector<uint8_t> request = tw::server::twPacket(0, spec.PacketSize, spec.Echo);
    std::vector<double> cReflector, cStamped, cEcho;
    int cFailures = 0;
    CEcho echo;

    const int sockperfPort = tw::e2e::freePort();
    tw::e2e::Process server("/usr/bin/sockperf", {.args = {"server", "-i", "127.0.0.1", "-p",
                                                           std::to_string(sockperfPort)}});
    std::this_thread::sleep_for(300ms);
    // Alternate them in slices so all see the same machine conditions.
    std::vector<double> theirs;
    runProbes(200, false);  // warm-up
    const int slices = oursOnly ? 1 : 4;
    for (int slice = 0; slice < slices; ++slice) {
        runProbes(probes / slices, true);
        if (oursOnly) break;
        cFailures +=
            cPingPong(udpPort, request.data(), request.size(), probes / slices, 0, cReflector);
        cFailures +=
            cPingPong(udpPort, request.data(), request.size(), probes / slices, 1, cStamped);
        cFailures +=
            cPingPong(echo.port, request.data(), request.size(), probes / slices, 0, cEcho);
        const std::string out =
            capture("sockperf ping-pong --full-rtt -i 127.0.0.1 -p " +
                    std::to_string(sockperfPort) + " -m 64 --mps=max -t 1 2>&1");
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(percentile 50\.000 =\s+([0-9.]+))"))) {
            theirs.push_back(std::stod(m[1]));
        }
    }
    const double ours = medianUs(rtts);
    const double limit = medianUs(cReflector);
    const double peer = medianUs(theirs);

    std::printf("tw-udp prober, %zu probes (%d failed), 64-byte packets on loopback\n", rtts.size(),
                failures);
    std::printf("  tw-udp prober -> tidewell-reflector, median RTT    : %8.2f us\n", ours);
    if (!oursOnly) {
        std::printf("  C blocking ping-pong -> tidewell-reflector, median : %8.2f us (%d failed)\n",
                    limit, cFailures);
        std::printf("  the same, timed to the kernel's arrival stamp     : %8.2f us\n",
                    medianUs(cStamped));
        std::printf("  C blocking ping-pong -> C blocking echo, median    : %8.2f us\n",
                    medianUs(cEcho));
        if (peer > 0) {
            std::printf(
                "  sockperf ping-pong -> sockperf server, median RTT   : %8.2f us (median of %zu "
                "runs)\n",
                peer, theirs.size());
        } else {
            std::printf("  sockperf ping-pong gave no median\n");
        }
        std::printf(
            "  prober / C ping-pong to the same reflector         : %8.2f (target at most "
            "1.30)\n",
            limit > 0 ? ours / limit : 0.0);
        const double stamped = medianUs(cStamped);
        std::printf("  prober / C ping-pong timed the same way            : %8.2f\n",
                    stamped > 0 ? ours / stamped : 0.0);
    }
    reflector.signal(SIGTERM);
    reflector.wait();
    return 0;
}
