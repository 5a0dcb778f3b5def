// The reflector's metrics page as a scraper meets it: strict parsing of the text format,
// counters equal to the traffic the test sent, labels free of ids, and no listener or log
// change without the option.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/echo_packet.hpp"
#include "server/common/json.hpp"
#include "tests/e2e/support/echo_client.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

namespace pkt = core::echo;
using namespace std::chrono_literals;

// One scrape, parsed by the line grammar of the text format. Any deviation is a test failure
// that names the line.
struct Scrape {
    // Series key "name{k="v",...}" with labels sorted by name, to its value.
    std::map<std::string, double> values;
    // Filled from TYPE lines only, keyed by metric name without labels. parseScrape also consults
    // it to tell whether a sample came after its TYPE.
    std::map<std::string, std::string> types;
    // Parsing goes on after most failures, so one scrape can list several errors. An empty list is
    // what marks the text as well formed.
    std::vector<std::string> errors;

    // A series that is absent gives -1, not 0, so an expectation of 0 also proves that the page
    // carries the series.
    double value(const std::string& name, std::map<std::string, std::string> labels = {}) const {
        auto it = values.find(key(name, labels));
        return it == values.end() ? -1 : it->second;
    }
    // For series whose presence matters but whose figure the test cannot predict.
    bool has(const std::string& name, std::map<std::string, std::string> labels = {}) const {
        return values.count(key(name, labels)) > 0;
    }
    // Sum over every series of the name.
    double total(const std::string& name) const {
        // Stays 0 when nothing matches, unlike value(), so a total of 0 does not show that the
        // metric exists.
        double sum = 0;
        for (const auto& [k, v] : values) {
            // The "{" keeps out longer names with the same beginning: for "a", both `a` and
            // `a{k="1"}` count, but `ab{k="1"}` does not.
            if (k == name || k.starts_with(name + "{")) sum += v;
        }
        return sum;
    }

    // Both the parser and the lookups build keys here, so label order in the page does not matter:
    // `a{k="1",j=""}` is stored as `a{j="",k="1"}`. Label values go in unescaped, which is why
    // lookups pass the plain text.
    static std::string key(const std::string& name, const std::map<std::string, std::string>& l) {
        if (l.empty()) return name;
        std::string out = name + "{";
        for (const auto& [k, v] : l) out += k + "=\"" + v + "\",";
        // Each label added a trailing comma; the last one becomes the closing brace. The early
        // return for no labels keeps this from overwriting the "{".
        out.back() = '}';
        return out;
    }
};

// Digits are refused in first place only. The colon is allowed for metric names and not for label
// names, so the caller chooses.
bool nameChar(char c, bool first, bool colon) {
    const bool alpha =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    return alpha || (!first && c >= '0' && c <= '9');
}

// Reads a name at `pos`; empty when there is none.
std::string readName(const std::string& line, size_t& pos, bool colon) {
    const size_t start = pos;
    while (pos < line.size() && nameChar(line[pos], pos == start, colon)) ++pos;
    // `pos` is left on the first character that is not part of the name, and does not move when
    // the name is empty. For "1a" the result is empty; for "a{k" it is "a" with `pos` on the
    // brace.
    return line.substr(start, pos - start);
}

// Returns false and leaves `out` untouched when the text is not a number of the format.
bool readValue(const std::string& text, double& out) {
    if (text == "+Inf" || text == "Inf") return out = HUGE_VAL, true;
    if (text == "-Inf") return out = -HUGE_VAL, true;
    if (text == "NaN") return out = NAN, true;
    static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    // The whole text has to match before std::stod sees it: stod alone would read "1x" as 1,
    // accept hexadecimal, and throw on "one".
    if (!std::regex_match(text, number)) return false;
    out = std::stod(text);
    return true;
}

// One pass over the lines, with order tracked in `helped`, `sampled` and `s.types`. A sample whose
// name, labels or separator cannot be read is reported and skipped; the other faults are reported
// and the line is still recorded.
Scrape parseScrape(const std::string& body) {
    Scrape s;
    std::set<std::string> helped, sampled;
    // Only records the fault. Whether the line is abandoned is decided at the call, by a
    // `continue` after it.
    const auto fail = [&](const std::string& why, const std::string& line) {
        s.errors.push_back(why + ": " + line);
    };
    // Checked on the whole body because std::getline returns a last line the same way with or
    // without its newline. An empty body passes.
    if (!body.empty() && body.back() != '\n') fail("text does not end with a newline", "");
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::istringstream words(line);
            std::string hash, kind, name;
            words >> hash >> kind >> name;
            if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
            size_t p = 0;
            // The name is valid only if readName consumes the whole word: "1a" yields "" and "a-b"
            // yields "a", and both differ from the word.
            if (readName(name, p, true) != name || name.empty()) fail("bad metric name", line);
            std::string rest;
            std::getline(words, rest);
            // Extraction stopped before the space that follows the name, so getline picked it up.
            // Only that one separator is dropped; further spaces stay part of the text, and a TYPE
            // with two spaces would not match a known kind.
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            if (kind == "HELP") {
                if (!helped.insert(name).second) fail("HELP twice", line);
                // In HELP text a backslash may only begin `\\` or `\n`; a quote needs no escape
                // here, unlike in label values.
                for (size_t i = 0; i < rest.size(); ++i) {
                    if (rest[i] == '\\' &&
                        (i + 1 == rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
                        fail("bad escape in HELP", line);
                    }
                    // Steps over the second half of the pair. Without this, the second backslash
                    // of `\\x` would be taken for the start of a new escape and rejected.
                    if (rest[i] == '\\') ++i;
                }
            } else {
                static const std::set<std::string> kinds = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
                if (!kinds.count(rest)) fail("unknown TYPE", line);
                if (s.types.count(name)) fail("TYPE twice", line);
                // The mirror of the check made on samples: a TYPE has to precede the first sample
                // of its name, even when an earlier TYPE line was already seen.
                if (sampled.count(name)) fail("TYPE after samples", line);
                if (rest == "counter" && !name.ends_with("_total"))
                    fail("counter without _total", line);
                // Recorded even when a check above failed, so that one bad TYPE line does not also
                // make each of its samples fail.
                s.types[name] = rest;
            }
            continue;
        }
        size_t p = 0;
        const std::string name = readName(line, p, true);
        if (name.empty()) {
            fail("no metric name", line);
            continue;
        }
        std::map<std::string, std::string> labels;
        if (p < line.size() && line[p] == '{') {
            ++p;
            bool ok = true;
            // Ends at the closing brace, at the end of the line, or when `ok` drops. A comma
            // before the brace is accepted, and so are empty braces, which give the same key as
            // the bare name.
            while (ok && p < line.size() && line[p] != '}') {
                const std::string label = readName(line, p, false);
                // The length test comes before the two index reads, since both the `=` and the
                // opening quote must be there. `{k=v}` is refused here.
                if (label.empty() || p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"') {
                    ok = false;
                    break;
                }
                p += 2;
                std::string value;
                // Escapes are consumed as pairs, so an escaped quote inside the value does not end
                // it.
                while (p < line.size() && line[p] != '"') {
                    if (line[p] == '\\') {
                        if (p + 1 >= line.size()) {
                            ok = false;
                            break;
                        }
                        const char e = line[p + 1];
                        if (e == '\\')
                            value += '\\';
                        else if (e == '"')
                            value += '"';
                        else if (e == 'n')
                            value += '\n';
                        else {
                            ok = false;
                            // Leaves only the value loop; `ok` carries the failure out to the
                            // label loop.
                            break;
                        }
                        p += 2;
                    } else {
                        value += line[p++];
                    }
                }
                // Reached with `p` at the end of the line when the value was never closed.
                if (!ok || p >= line.size()) {
                    ok = false;
                    break;
                }
                ++p;  // closing quote
                // A label name given twice makes the label set invalid, even when both values
                // agree.
                if (!labels.emplace(label, value).second) ok = false;
                // After a value only a comma or the closing brace may follow. Running out of line
                // is not handled here but by the check after the loop.
                if (p < line.size() && line[p] == ',')
                    ++p;
                else if (p < line.size() && line[p] != '}')
                    ok = false;
            }
            // Also catches a label set with no closing brace. Without a full label set there is no
            // key to store, so the line is dropped.
            if (!ok || p >= line.size()) {
                fail("bad labels", line);
                continue;
            }
            ++p;  // closing brace
        }
        if (p >= line.size() || line[p] != ' ') {
            fail("no space before the value", line);
            continue;
        }
        // After the space come a value, an optional timestamp and nothing more. A missing value
        // leaves `valueText` empty, which readValue refuses.
        std::istringstream rest(line.substr(p + 1));
        std::string valueText, stamp, extra;
        rest >> valueText >> stamp >> extra;
        double v = 0;
        // No `continue` here: the series is stored as 0 and the remaining checks still run on the
        // line.
        if (!readValue(valueText, v)) fail("bad value", line);
        if (!stamp.empty() && !std::regex_match(stamp, std::regex(R"(-?\d+)")))
            fail("bad timestamp", line);
        if (!extra.empty()) fail("trailing text", line);
        // The lookup uses the exact sample name, so a TYPE for `h` does not cover a sample named
        // `h_sum`.
        if (!s.types.count(name)) fail("sample before its TYPE", line);
        sampled.insert(name);
        // Keys have sorted labels, so the same labels in another order count as a repeat. The
        // first value is kept.
        if (!s.values.emplace(Scrape::key(name, labels), v).second) fail("series twice", line);
    }
    return s;
}

// Keeps the raw answer next to its parsed form, because the tests also check the status, the
// headers and the unparsed body.
struct Scraped {
    HttpAnswer answer;
    Scrape scrape;
};

// Gives nullopt only when no answer came. The status is left to the caller, while grammar errors
// fail the test here, so each scrape is checked strictly, including those made while polling.
std::optional<Scraped> scrape(int port) {
    HttpClient c("127.0.0.1", port);
    auto a = c.request("GET", "/metrics");
    if (!a) return std::nullopt;
    Scraped out{*a, parseScrape(a->body)};
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(out.scrape.errors.empty()) << ::testing::PrintToString(out.scrape.errors) << "\n"
                                           << a->body;
    return out;
}

// Scrapes until `ready` holds, for figures that settle after the answer a client saw.
std::optional<Scraped> scrapeUntil(int port, const std::function<bool(const Scrape&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::optional<Scraped> last;
    while (std::chrono::steady_clock::now() < until) {
        last = scrape(port);
        if (last && ready(last->scrape)) return last;
        std::this_thread::sleep_for(50ms);
    }
    // On timeout the last scrape is returned even though `ready` never held, so callers must still
    // assert the figures. That way a failure shows the actual values instead of just a timeout.
    return last;
}

// The TCP ports a process listens on, from its socket descriptors and the kernel's table.
std::set<int> listeningPorts(pid_t pid) {
    // A socket descriptor is a link such as `socket:[12345]`, and the number is the inode that the
    // kernel's table lists too. Joining the two picks out this process's sockets from those of
    // others.
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[256];
            const std::string link = fdDir + "/" + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // Skips "." and "..", which are not links, and descriptors closed in the meantime.
            // readlink writes no terminator, so the length below comes from `n`.
            if (n <= 0) continue;
            const std::string t(target, n);
            // Takes off the 8 characters of `socket:[` and the final bracket: for
            // `socket:[12345]`, 14 long, substr(8, 5) is "12345".
            if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream w(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            w >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // 0A is the kernel's code for the LISTEN state; connections of the same process are
            // passed over.
            if (state != "0A" || !inodes.count(inode)) continue;
            // The local address is hexadecimal `address:port`, so `0100007F:1F90` gives port 8080.
            // The set merges a port found in both tables.
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// A reflector on loopback with ports of its own. Metrics are off unless the test sets them through
// `env`.
struct Server {
    // Default initializers run before the constructor body, which needs the chosen ports for the
    // command line.
    int tcp = freePort();
    int udp = freePort();
    int control = freePort();
    std::unique_ptr<Process> proc;

    explicit Server(std::map<std::string, std::string> env) {
        std::vector<std::string> args = {"-mode",         "both",
                                         "-bind",         "127.0.0.1",
                                         "-tcp-port",     std::to_string(tcp),
                                         "-udp-port",     std::to_string(udp),
                                         "-control-addr", "127.0.0.1:" + std::to_string(control),
                                         "-allow-private"};
        proc = std::make_unique<Process>(binPath("tidewell-reflector"),
                                         ProcessOptions{.args = args, .env = env});
        // Waiting for this line means the control API is up when the constructor returns, so tests
        // can connect at once.
        EXPECT_TRUE(proc->waitForStderr("node control listening")) << proc->stderrText();
    }
};

TEST(MetricsE2E, CountersMatchTheTrafficSent) {
    const int port = freePort();
    Server s({{"TW_METRICS_ADDR", ":" + std::to_string(port)}});
    ASSERT_TRUE(s.proc->waitForStderr(
        "metrics listening on http://127.0.0.1:" + std::to_string(port) + "/metrics"))
        << s.proc->stderrText();
    // listeningPorts reads only the TCP tables, so the reflector's UDP port is rightly not in the
    // set.
    EXPECT_EQ(listeningPorts(s.proc->pid()), (std::set<int>{s.tcp, s.control, port}));

    // UDP: five answered requests, two malformed datagrams, one packet that is not a request.
    constexpr int answered = 5;
    UdpClient udp("127.0.0.1", s.udp);
    // Four of the five answered requests; the fifth is the one with sequence 99 sent after the bad
    // packets.
    for (int i = 0; i < answered - 1; ++i) {
        udp.send(echoRequest(static_cast<uint32_t>(i + 1), "", 16));
        ASSERT_TRUE(udp.receive());
    }
    udp.send(std::vector<uint8_t>(10, 0x41));
    udp.send(std::vector<uint8_t>(40, 0x42));
    udp.send(echoRequest(90, "", 0, pkt::typeReply));
    udp.send(echoRequest(99));
    ASSERT_TRUE(udp.receive());  // after the dropped ones: they are counted by now

    // TCP: two exchanges on one connection, then a frame of the wrong magic ends it.
    {
        TcpClient tcp("127.0.0.1", s.tcp);
        ASSERT_TRUE(tcp.connected());
        for (uint32_t seq : {1u, 2u}) {
            const auto req = echoRequest(seq, "", 8);
            tcp.send(req);
            ASSERT_TRUE(tcp.receive(req.size()));
        }
        // Scraped while the client still holds its connection, the only time the gauge can be seen
        // at 1.
        auto open = scrape(port);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->scrape.value("tidewell_reflector_tcp_connections"), 1);
        // A full header's worth of bytes, so the server has enough to judge the frame and close.
        tcp.send(std::vector<uint8_t>(pkt::headerSize, 0x43));
        EXPECT_TRUE(tcp.closedByPeer());
    }

    // Control: an answer, a path nobody serves, a wrong method, and a job created and removed.
    HttpClient c("127.0.0.1", s.control);
    EXPECT_EQ(c.request("GET", "/v1/info")->status, 200);
    EXPECT_EQ(c.request("GET", "/v1/nothing-here")->status, 404);
    EXPECT_EQ(c.request("PUT", "/v1/info")->status, 405);
    // A port nothing in the test listens on; its number is searched for in the page at the end.
    const int silent = freePort();
    // The 60 seconds outlast the polling below, so the job ends by the DELETE and is counted as
    // stopped, not as finished by itself.
    auto created = c.request("POST", "/v1/jobs",
                             R"({"target":"127.0.0.1","port":)" + std::to_string(silent) +
                                 R"(,"profile":"udp-generic","intervalMs":200,"durationSec":60})");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = server::json::readFirst(created->body)->at("jobId");
    auto probing = scrapeUntil(
        port, [](const Scrape& m) { return m.value("tidewell_pacer_probes_granted_total") >= 1; });
    ASSERT_TRUE(probing);
    EXPECT_EQ(probing->scrape.value("tidewell_node_jobs_running"), 1);
    EXPECT_EQ(c.request("DELETE", "/v1/jobs/" + id)->status, 204);

    // A request is counted once its answer has gone out, so the client can hold the answer
    // a moment before the count moves.
    auto done = scrapeUntil(port, [](const Scrape& m) {
        // Three figures that settle independently of the client's view. They are awaited together
        // so that the checks below can read one consistent scrape.
        return m.value("tidewell_node_jobs_ended_total", {{"reason", "stopped"}}) == 1 &&
               m.value("tidewell_reflector_tcp_connections") == 0 &&
               m.value("tidewell_control_requests_total",
                       {{"route", "/v1/jobs/{id}"}, {"method", "DELETE"}, {"status", "204"}}) == 1;
    });
    ASSERT_TRUE(done);
    const Scrape& m = done->scrape;
    EXPECT_EQ(done->answer.status, 200);
    EXPECT_EQ(done->answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

    const auto udpL = [](std::map<std::string, std::string> more = {}) {
        more["transport"] = "udp";
        return more;
    };
    const auto tcpL = [](std::map<std::string, std::string> more = {}) {
        more["transport"] = "tcp";
        return more;
    };
    // Dropped UDP packets count as requests too: 5 answered, 2 malformed and 1 of the wrong type
    // make 8.
    EXPECT_EQ(m.value("tidewell_reflector_requests_total", udpL()), answered + 3);
    EXPECT_EQ(m.value("tidewell_reflector_replies_total", udpL()), answered);
    EXPECT_EQ(m.value("tidewell_reflector_dropped_total", udpL({{"reason", "malformed"}})), 2);
    EXPECT_EQ(m.value("tidewell_reflector_dropped_total", udpL({{"reason", "not_request"}})), 1);
    // Expecting 0 and not -1 means the series is shown before a drop of that kind has happened.
    EXPECT_EQ(m.value("tidewell_reflector_dropped_total", udpL({{"reason", "token"}})), 0);
    // Unlike on UDP, the frame that ended the connection is not among the requests; it shows up
    // only as a drop.
    EXPECT_EQ(m.value("tidewell_reflector_requests_total", tcpL()), 2);
    EXPECT_EQ(m.value("tidewell_reflector_replies_total", tcpL()), 2);
    EXPECT_EQ(m.value("tidewell_reflector_dropped_total", tcpL({{"reason", "malformed"}})), 1);
    // 2 malformed and 1 not_request on UDP plus 1 malformed on TCP. The sum would expose a drop
    // counted under a further reason.
    EXPECT_EQ(m.total("tidewell_reflector_dropped_total"), 4);
    EXPECT_EQ(m.value("tidewell_reflector_tcp_connections"), 0);

    const auto route = [](std::string r, std::string method, std::string status) {
        return std::map<std::string, std::string>{
            {"route", std::move(r)}, {"method", std::move(method)}, {"status", std::move(status)}};
    };
    EXPECT_EQ(m.value("tidewell_control_requests_total", route("/v1/info", "GET", "200")), 1);
    EXPECT_EQ(m.value("tidewell_control_requests_total", route("unmatched", "GET", "404")), 1);
    EXPECT_EQ(m.value("tidewell_control_requests_total", route("/v1/info", "PUT", "405")), 1);
    EXPECT_EQ(m.value("tidewell_control_requests_total", route("/v1/jobs", "POST", "201")), 1);
    EXPECT_EQ(m.value("tidewell_control_requests_total", route("/v1/jobs/{id}", "DELETE", "204")),
              1);
    // One for each of the five control requests above. The scrapes went to the metrics port and do
    // not add to it.
    EXPECT_EQ(m.total("tidewell_control_requests_total"), 5);

    EXPECT_EQ(m.value("tidewell_node_jobs_running"), 0);
    EXPECT_EQ(m.total("tidewell_node_jobs_ended_total"), 1);
    const double granted = m.value("tidewell_pacer_probes_granted_total");
    EXPECT_GE(granted, 1);
    // Each granted probe has to account for at least one byte.
    EXPECT_GE(m.value("tidewell_pacer_probe_bytes_granted_total"), granted);
    EXPECT_TRUE(m.has("tidewell_pacer_probes_refused_total"));
    EXPECT_TRUE(m.has("tidewell_pacer_probe_bytes_refused_total"));
    EXPECT_EQ(m.types.at("process_start_time_seconds"), "gauge");
    // A lower bound that a time in seconds since the epoch passes and an uptime would not.
    EXPECT_GT(m.value("process_start_time_seconds"), 1.6e9);
    EXPECT_GT(m.value("process_resident_memory_bytes"), 1 << 20);
    // Nothing a client sent becomes a label: not the job id, not the unknown path.
    EXPECT_EQ(done->answer.body.find(id), std::string::npos);
    EXPECT_EQ(done->answer.body.find("nothing-here"), std::string::npos);
    EXPECT_EQ(done->answer.body.find(std::to_string(silent)), std::string::npos);

    // The page serves only itself.
    HttpClient page("127.0.0.1", port);
    EXPECT_EQ(page.request("GET", "/")->status, 404);
    EXPECT_EQ(page.request("POST", "/metrics")->status, 405);
    auto head = page.request("HEAD", "/metrics");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    // A clean exit with status 0 is expected with the metrics listener running as well.
    s.proc->signal(SIGTERM);
    EXPECT_EQ(s.proc->wait(), 0);
}

TEST(MetricsE2E, UnsetMeansNoListenerAndTheSameLog) {
    Server s({});
    EXPECT_EQ(listeningPorts(s.proc->pid()), (std::set<int>{s.tcp, s.control}));
    s.proc->signal(SIGTERM);
    EXPECT_EQ(s.proc->wait(), 0);
    // Read after the process has ended, so that shutdown messages are covered too.
    const std::string log = s.proc->stderrText();
    EXPECT_EQ(log.find("metrics"), std::string::npos) << log;
    EXPECT_NE(log.find("server_id=未设置 配置文件=无"), std::string::npos) << log;
}

TEST(MetricsE2E, ParserRejectsMalformedText) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"sample before TYPE", "x_total 1\n"},
        {"TYPE twice", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
        {"TYPE after sample", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# TYPE a gauge\n"},
        {"counter without _total", "# TYPE a counter\na 1\n"},
        {"bad name", "# TYPE 1a gauge\n"},
        {"bad label escape", "# TYPE a gauge\na{k=\"\\x\"} 1\n"},
        {"unquoted label", "# TYPE a gauge\na{k=v} 1\n"},
        {"bad value", "# TYPE a gauge\na one\n"},
        {"no final newline", "# TYPE a gauge\na 1"},
        {"series twice", "# TYPE a gauge\na{k=\"1\"} 1\na{k=\"1\"} 2\n"},
    };
    // Asserts only that some error was recorded, not which one; "TYPE after sample", for example,
    // trips both the repeat check and the order check.
    for (const auto& [what, text] : bad) EXPECT_FALSE(parseScrape(text).errors.empty()) << what;
    const Scrape good = parseScrape(
        "# HELP a_total Some \\\\ help\\n.\n# TYPE a_total counter\n"
        "a_total{k=\"q\\\"\\\\\\n\",j=\"\"} 2.5e3\n# TYPE g gauge\ng -Inf 1700000000000\n");
    EXPECT_TRUE(good.errors.empty()) << ::testing::PrintToString(good.errors);
    // The label value goes through all three escapes and comes out as q, a quote, a backslash and
    // a newline. The text has `k` before `j`, so the lookup also relies on the sorted key.
    EXPECT_EQ(good.value("a_total", {{"k", "q\"\\\n"}, {"j", ""}}), 2500);
}

}  // namespace
}  // namespace tw::e2e
