// Center relay benchmark: 1000 clients follow one event stream each from one node, first straight
// from the node, then through a center process in front of it. Every sample event carries the
// moment the node wrote it; the figure is how long each one took to reach its client, set beside
// the direct path measured in the same run, with the center's CPU time per relayed event, its
// memory, and the events delivered against those the node sent. Between the two, the same clients
// go through two floors, each in a process of its own as the center is: a minimal relay
// (bench/minimal_relay.hpp), whose CPU per event is what this machine's kernel costs any relay
// that reads and writes each event once, and the same relay on Asio (bench/asio_relay.hpp),
// what the framework the center is built on adds to that. With -rounds N the streams go
// through the same center N times, each round with its own figures; with -events 2 the run is
// mostly the streams' set-up and end.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/asio_relay.hpp"
#include "bench/minimal_relay.hpp"
#include "server/common/asio.hpp"
#include "server/common/secret_hash.hpp"
#include "tests/e2e/support/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tw::server::asTuple;
using tw::server::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
    int clients = 1000;
    int events = 50;  // per client
    std::chrono::milliseconds interval{200};
    int rounds = 1;  // of streams through the center, one after another (-rounds)
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A sample event shaped like the node's, about 420 bytes, with the time it was written.
std::string sampleEvent(int seq) {
    return "event: sample\ndata: {\"seq\":" + std::to_string(seq) +
           ",\"status\":\"ok\",\"kind\":\"connect\",\"rttMs\":0.412,\"jitterMs\":0.031,"
           "\"detail\":{\"address\":\"127.0.0.1:19090\",\"family\":\"IPv4\"},"
           "\"summary\":{\"sent\":" +
           std::to_string(seq) + ",\"ok\":" + std::to_string(seq) +
           ",\"timeout\":0,\"refused\":0,\"dns\":0,\"protocol\":0,\"unknown\":0,\"error\":0,"
           "\"pending\":0,\"lossPct\":0,\"minMs\":0.301,\"avgMs\":0.402,\"p50Ms\":0.398,"
           "\"p90Ms\":0.455,\"p99Ms\":0.51,\"maxMs\":0.602,\"jitterMs\":0.031},"
           "\"sentNs\":" +
           std::to_string(nowNs()) + "}\n\n";
}

// Frames one HTTP/1.1 chunk: length in hex, CRLF, data, CRLF. The 21 bytes of the end event get
// the head 15. Empty data must not be passed, as a zero length is what ends a chunked body.
std::string chunk(const std::string& data) {
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    return head + data + "\r\n";
}

// The node side: answers every stream request with `events` samples at the interval, the
// streams' ticks spread evenly over one interval as independent jobs would be.
class SyntheticNode {
  public:
    // Port 0 lets the system choose, and the choice is read back before the constructor returns,
    // so callers can use it at once. The acceptor already listens by then; a client that connects
    // before the thread runs waits in the backlog.
    explicit SyntheticNode(Settings s)
        : settings_(s), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SyntheticNode() {
        asio::post(io_, [this] { acceptor_.close(); });
        // stop() makes run() return even while streams sit on their timers, and the join keeps any
        // handler from running once the members are being destroyed.
        io_.stop();
        thread_.join();
    }
    int port = 0;
    // Sample events written so far, over every stream.
    std::atomic<int64_t> sent{0};

  private:
    awaitable<void> acceptLoop() {
        int index = 0;
        while (true) {
            auto [ec, s] = co_await acceptor_.async_accept(asTuple);
            if (ec) co_return;
            s.set_option(tcp::no_delay(true));
            // The index counts on across the runs, which is why serve takes it modulo the client
            // count: with 1000 clients, connection 1000 gets the first slot again.
            asio::co_spawn(io_, serve(std::move(s), index++), asio::detached);
        }
    }
    awaitable<void> serve(tcp::socket s, int index) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(s, buf, req, asTuple);
        if (rec) co_return;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), asTuple);
        if (wec) co_return;
        asio::steady_timer timer(s.get_executor());
        // Connection 250 of 1000 at 200 ms first ticks 200 * 250 / 1000 = 50 ms after its response
        // head is written. The arithmetic is in whole milliseconds, so with the defaults five
        // neighbouring connections share a tick.
        auto next =
            Clock::now() + settings_.interval * (index % settings_.clients) / settings_.clients;
        for (int seq = 1; seq <= settings_.events; ++seq) {
            // The deadline is absolute and moves by a fixed step, so time spent writing does not
            // stretch the schedule. A stream that falls behind finds its deadline already past and
            // sends at once until it has caught up.
            timer.expires_at(next);
            co_await timer.async_wait(asTuple);
            next += settings_.interval;
            const std::string out = chunk(sampleEvent(seq));
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asTuple);
            if (ec) co_return;
            // Counted after the whole write succeeded and before the end event goes out, so a
            // client that has read its stream to the end finds all of that stream's events in the
            // count.
            ++sent;
        }
        const std::string end = chunk("event: end\ndata: {}\n\n") + "0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(end), asTuple);
    }

    Settings settings_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

struct Run {
    // One entry per sample event from all clients together, sorted by runClients before it is
    // handed out.
    std::vector<double> latencyMs;
    // Clients that could not connect, send the request or get a 200. A stream that breaks off
    // later shows as missing events instead.
    int failedClients = 0;
    int events = 0;
};

// Events every client has received so far, for the steady-state figure below.
std::atomic<int64_t> eventsSeen{0};

// Processor time per event in the middle of a run, from a fifth to four fifths of its length:
// every stream has been set up by then and none has ended, so this is what relaying alone
// costs, without the requests, authentication and connections that open each stream.
class SteadyWindow {
  public:
    template <class Cpu>
    SteadyWindow(const Settings& st, Cpu cpu)
        : thread_([this, cpu, span = st.interval * st.events] {
              const auto start = Clock::now();
              std::this_thread::sleep_until(start + span / 5);
              const double cpu0 = cpu();
              const int64_t events0 = eventsSeen.load();
              std::this_thread::sleep_until(start + span * 4 / 5);
              const int64_t events = eventsSeen.load() - events0;
              if (events > 0) usPerEvent_ = (cpu() - cpu0) * 1e6 / static_cast<double>(events);
          }) {}
    ~SteadyWindow() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the window's end; 0 when no event arrived in it.
    double usPerEvent() {
        if (thread_.joinable()) thread_.join();
        return usPerEvent_;
    }
    // What a run of `cpuSeconds` for `events` events over `streams` streams cost beyond relaying
    // at the steady rate, per stream: the request, connections, set-up and end of each stream.
    double usPerStreamBeyond(double cpuSeconds, int64_t events, int streams) {
        if (streams <= 0) return 0;
        return (cpuSeconds * 1e6 - usPerEvent() * static_cast<double>(events)) / streams;
    }

  private:
    double usPerEvent_ = 0;
    std::thread thread_;
};

// Job ids the way a node issues them: 32 lower-case hex digits (the center refuses others).
std::string jobId(int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    return id;
}

// One client: sends the request, decodes the chunked body and times each sample event.
awaitable<void> follow(int port, std::string target, std::string token, Run& run, std::mutex& mu) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, asTuple);
    bool ok = !cec;
    std::vector<double> mine;
    int seen = 0;
    if (ok) {
        s.set_option(tcp::no_delay(true));
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        auto [wec, wn] = co_await http::async_write(s, req, asTuple);
        beast::flat_buffer buf;
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(s, buf, parser, asTuple);
        ok = !wec && !hec && parser.get().result_int() == 200;
        std::string pending;
        char data[65536];
        while (ok && !parser.is_done()) {
            parser.get().body().data = data;
            parser.get().body().size = sizeof data;
            auto [ec, n] = co_await http::async_read_some(s, buf, parser, asTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
            const int64_t at = nowNs();
            pending.append(data, sizeof data - parser.get().body().size);
            size_t end;
            while ((end = pending.find("\n\n")) != std::string::npos) {
                const std::string event = pending.substr(0, end);
                pending.erase(0, end + 2);
                const size_t p = event.find("\"sentNs\":");
                if (p == std::string::npos) continue;
                const int64_t sent = std::stoll(event.substr(p + 9));
                mine.push_back((at - sent) / 1e6);
                ++seen;
                eventsSeen.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    std::lock_guard lock(mu);
    if (!ok) ++run.failedClients;
    run.events += seen;
    run.latencyMs.insert(run.latencyMs.end(), mine.begin(), mine.end());
}

Run runClients(const Settings& st, int port, const std::string& prefix, const std::string& token) {
    Run run;
    std::mutex mu;
    asio::io_context io{1};
    for (int i = 0; i < st.clients; ++i) {
        asio::co_spawn(io, follow(port, prefix + jobId(i) + "/stream", token, run, mu),
                       asio::detached);
    }
    // Returns once every client coroutine has finished, which is what lets them hold references to
    // the local run and mu.
    io.run();
    // percentile, within and the maximum in report all rely on this order.
    std::sort(run.latencyMs.begin(), run.latencyMs.end());
    return run;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Truncates to an index and clamps it to the last element: of 200 values, p 99 picks index 198
    // and p 100 index 199.
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * sorted.size()));
    return sorted[i];
}

double within(const std::vector<double>& sorted, double ms) {
    if (sorted.empty()) return 0;
    // upper_bound counts values equal to the limit as within it: for 10, 50 and 60 with a limit of
    // 50 the result is 66.7.
    auto it = std::upper_bound(sorted.begin(), sorted.end(), ms);
    return 100.0 * static_cast<double>(it - sorted.begin()) / static_cast<double>(sorted.size());
}

// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The process name sits in parentheses and may itself contain spaces or brackets, so fields
    // are counted from the last closing one.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string cur;
    for (char c : all.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // After the name: state is field 0, utime field 11, stime field 12.
    if (fields.size() < 13) return 0;
    // Both are in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A relay run in a process of its own, as the center is: switching between it and this
// process's threads (the clients, the node) goes from one address space to another, which a
// relay among those threads would not pay. `Relay` takes the node's port and has `port`.
template <class Relay>
class RelayProcess {
  public:
    explicit RelayProcess(int nodePort) {
        int ports[2], stop[2];
        if (pipe(ports) != 0 || pipe(stop) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ports[0]);
            close(stop[1]);
            {
                Relay relay(nodePort);
                (void)!write(ports[1], &relay.port, sizeof relay.port);
                char c;
                (void)!read(stop[0], &c, 1);  // until this process closes its end
            }
            _exit(0);
        }
        close(ports[1]);
        close(stop[0]);
        stop_ = stop[1];
        if (pid_ > 0 && read(ports[0], &port, sizeof port) != sizeof port) port = 0;
        close(ports[0]);
    }
    ~RelayProcess() {
        if (stop_ >= 0) close(stop_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int port = 0;  // 0 when the relay did not start
    double cpuSeconds() const { return pid_ > 0 ? ::cpuSeconds(pid_) : 0; }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
};

// A line of /proc/<pid>/status in kB.
long statusKB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a key from matching a longer name that begins with it; stol skips the
        // padding and stops before the unit. A missing line gives 0.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

void report(const char* name, const Run& r, const Settings& st, int64_t sent) {
    std::printf(
        "%-8s events delivered %d of %lld sent (%d asked)  failed clients %d  p50 %.2f ms  "
        "p99 %.2f ms  max %.2f ms  within 50 ms %.2f%%\n",
        name, r.events, static_cast<long long>(sent), st.clients * st.events, r.failedClients,
        percentile(r.latencyMs, 50), percentile(r.latencyMs, 99),
        r.latencyMs.empty() ? 0 : r.latencyMs.back(), within(r.latencyMs, 50));
}

}  // namespace

// A relay's processor time per event over a whole run, and per stream beyond relaying alone.
struct Floor {
    double usPerEvent = 0;
    double usPerStream = 0;
};

// One round of streams through a floor relay (`Relay` has `port` and `cpuSeconds()`), with its
// figures.
template <class Relay>
Floor floorRound(const char* name, Relay& relay, const Settings& st, SyntheticNode& node,
                 const char* what) {
    const double before = relay.cpuSeconds();
    SteadyWindow steady(st, [&relay] { return relay.cpuSeconds(); });
    const Run r = runClients(st, relay.port, "/v1/jobs/", "");
    const double used = relay.cpuSeconds() - before;
    report(name, r, st, node.sent.exchange(0));
    Floor f;
    f.usPerEvent = r.events > 0 ? used * 1e6 / r.events : 0.0;
    f.usPerStream = steady.usPerStreamBeyond(used, r.events, st.clients);
    std::printf(
        "%s relay CPU %.2f s, %.1f us per relayed event (%s); relaying alone %.1f us per event, "
        "%.0f us per stream beyond it\n",
        name, used, f.usPerEvent, what, steady.usPerEvent(), f.usPerStream);
    return f;
}

// One round of streams through the center, with its figures and whether it meets the goal.
// `minimalFloor` and `asioFloor`: the floor relays' figures.
bool relayRound(const Settings& st, SyntheticNode& node, tw::e2e::Process& center, int centerPort,
                const Run& direct, const Floor& minimalFloor, const Floor& asioFloor) {
    const long rssBefore = statusKB(center.pid(), "VmRSS");
    const double cpuBefore = cpuSeconds(center.pid());
    const auto start = Clock::now();
    SteadyWindow steady(st, [pid = center.pid()] { return cpuSeconds(pid); });
    const Run relayed = runClients(st, centerPort, "/v1/center/servers/n1/jobs/", "bench-token");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(center.pid()) - cpuBefore;
    const int64_t sentRelayed = node.sent.exchange(0);
    report("center", relayed, st, sentRelayed);

    std::printf("center p99 / direct p99: %.2f (%.2f ms added at p99)\n",
                percentile(direct.latencyMs, 99) > 0
                    ? percentile(relayed.latencyMs, 99) / percentile(direct.latencyMs, 99)
                    : 0.0,
                percentile(relayed.latencyMs, 99) - percentile(direct.latencyMs, 99));
    const double usPerEvent = relayed.events > 0 ? cpu * 1e6 / relayed.events : 0.0;
    std::printf(
        "center CPU %.2f s over %.1f s (%.1f%% of one core), %.1f us per relayed event; RSS %ld kB "
        "idle, peak %ld kB\n",
        cpu, wall, 100.0 * cpu / wall, usPerEvent, rssBefore, statusKB(center.pid(), "VmHWM"));
    if (minimalFloor.usPerEvent > 0 && asioFloor.usPerEvent > 0) {
        std::printf("center CPU per event / minimal relay's: %.2f, / asio relay's: %.2f\n",
                    usPerEvent / minimalFloor.usPerEvent, usPerEvent / asioFloor.usPerEvent);
    }
    std::printf("center relaying alone (every stream open, none ended): %.1f us per event\n",
                steady.usPerEvent());
    std::printf(
        "center beyond relaying alone (request, connections, set-up and end): %.0f us per stream; "
        "minimal relay's: %.0f, asio relay's: %.0f\n",
        steady.usPerStreamBeyond(cpu, relayed.events, st.clients), minimalFloor.usPerStream,
        asioFloor.usPerStream);
    const bool pass = relayed.failedClients == 0 && relayed.events == st.clients * st.events &&
                      relayed.events == sentRelayed && percentile(relayed.latencyMs, 99) <= 50.0 &&
                      usPerEvent <= 20.0;
    std::printf(
        "goal (every event delivered, p99 within 50 ms, at most 20 us of center CPU per event): "
        "%s\n",
        pass ? "met" : "NOT met");
    return pass;
}

int main(int argc, char** argv) {
    Settings st;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-clients") st.clients = std::stoi(argv[i + 1]);
        if (a == "-events") st.events = std::stoi(argv[i + 1]);
        if (a == "-rounds") st.rounds = std::max(1, std::stoi(argv[i + 1]));
        if (a == "-interval-ms") st.interval = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    }
    // Each client holds a socket here and the center two, beside the node's.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    SyntheticNode node(st);

    const std::string dir = tw::e2e::makeTempDir();
    tw::e2e::writeFile(dir + "/groups.json", R"({"groups":[{"id":"bench"}]})");
    tw::e2e::writeFile(dir + "/tokens.json",
                       R"({"tokens":[{"group":"bench","account":"b","tokenHash":")" +
                           tw::server::hashSecret("bench-token") + R"("}]})");
    std::filesystem::create_directory(dir + "/servers");
    tw::e2e::writeFile(dir + "/servers/n.json",
                       R"({"id":"n1","name":"N","confidential":true,"groups":["bench"],)"
                       R"("controlUrl":"http://127.0.0.1:)" +
                           std::to_string(node.port) + R"(","nodeToken":"nt"})");
    const int centerPort = tw::e2e::freePort();
    tw::e2e::ProcessOptions opts;
    opts.args = {"-mode", "center",        "-center-dir",
                 dir,     "-control-addr", "127.0.0.1:" + std::to_string(centerPort)};
    tw::e2e::Process center(tw::e2e::binPath("tidewell-reflector"), opts);
    if (!center.waitForStderr("listening")) {
        std::fprintf(stderr, "center did not start:\n%s\n", center.stderrText().c_str());
        return 1;
    }

    std::printf("center stream relay: %d clients, %d events each, one every %lld ms\n", st.clients,
                st.events, static_cast<long long>(st.interval.count()));
    const Run direct = runClients(st, node.port, "/v1/jobs/", "");
    const int64_t sentDirect = node.sent.exchange(0);
    report("direct", direct, st, sentDirect);

    // The floor: a relay that does nothing but move the node's bytes to the client; then the
    // same relay on Asio, what the framework the center is built on adds to it.
    Floor minimalFloor, asioFloor;
    {
        RelayProcess<tw::bench::MinimalRelay> relay(node.port);
        minimalFloor = floorRound("minimal", relay, st, node,
                                  "one thread, epoll, a read and a write per event");
    }
    {
        RelayProcess<tw::bench::AsioRelay> relay(node.port);
        asioFloor = floorRound("asio", relay, st, node,
                               "the same on one Asio loop, a coroutine per stream");
    }

    // Later rounds go through a center that has run: its loops' heaps have grown once (no more
    // mprotect call for each page they grow by), but the pages the ended streams freed were
    // given back (see HeapKeeper), so a new burst faults them in again.
    bool pass = true;
    for (int round = 1; round <= st.rounds; ++round) {
        if (st.rounds > 1) std::printf("round %d of %d\n", round, st.rounds);
        pass = relayRound(st, node, center, centerPort, direct, minimalFloor, asioFloor) && pass;
    }
    if (!pass) std::printf("center's log:\n%s\n", center.stderrText().c_str());
    center.signal(15);
    center.wait(std::chrono::seconds(5));
    std::filesystem::remove_all(dir);
    return pass ? 0 : 1;
}
