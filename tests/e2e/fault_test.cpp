// Faults the built programs must come through: floods of malformed echo traffic, a node killed
// while a center relays its stream, a center directory rewritten under load, and a stream reader
// that stops reading. Each test prints its counts.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/echo_packet.hpp"
#include "server/common/json.hpp"
#include "server/common/secret_hash.hpp"
#include "tests/e2e/support/echo_client.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

namespace pkt = core::echo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Counts for the record: a property of the test and a line on standard output.
void report(const std::string& test, const std::vector<std::pair<std::string, uint64_t>>& counts) {
    std::string line = test + ":";
    for (const auto& [k, v] : counts) {
        ::testing::Test::RecordProperty(k, std::to_string(v));
        line += " " + k + "=" + std::to_string(v);
    }
    std::printf("%s\n", line.c_str());
}

// Series of one metrics page, keyed "name{k=v,...}" with labels sorted by name.
std::map<std::string, double> scrape(int port) {
    std::map<std::string, double> out;
    HttpClient c("127.0.0.1", port);
    auto a = c.request("GET", "/metrics");
    if (!a || a->status != 200) return out;
    std::istringstream in(a->body);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        std::string series = line.substr(0, space);
        if (const size_t brace = series.find('{'); brace != std::string::npos) {
            std::map<std::string, std::string> labels;
            std::istringstream parts(series.substr(brace + 1, series.size() - brace - 2));
            for (std::string part; std::getline(parts, part, ',');) {
                const size_t eq = part.find('=');
                labels[part.substr(0, eq)] = part.substr(eq + 2, part.size() - eq - 3);
            }
            series = series.substr(0, brace) + "{";
            for (const auto& [k, v] : labels) series += k + "=" + v + ",";
            series.back() = '}';
        }
        out[series] = std::stod(line.substr(space + 1));
    }
    return out;
}

double valueOf(const std::map<std::string, double>& m, const std::string& series) {
    auto it = m.find(series);
    return it == m.end() ? -1 : it->second;
}

// ---- malformed echo traffic ----

constexpr const char* echoToken = "fault-token";

enum class Verdict { malformed, notRequest, token };

struct Datagram {
    Bytes bytes;
    Verdict verdict;
};

// One hostile datagram of a kind picked at random; the reflector must drop it for `verdict`.
Datagram hostileDatagram(std::mt19937& rng, uint32_t seq) {
    auto pick = [&](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    Bytes b = echoRequest(seq, echoToken, pick(0, 64));
    switch (pick(0, 11)) {
        case 0:  // shorter than a header, down to nothing at all
            b.resize(pick(0, pkt::headerSize - 1));
            break;
        case 1:  // cut off inside the token
            b.resize(pick(pkt::tokenOffset + 1, pkt::tokenOffset + pkt::tokenLen - 1));
            break;
        case 2:  // wrong magic
            b[pick(0, 3)] ^= static_cast<uint8_t>(pick(1, 255));
            break;
        case 3:  // wrong version
            b[4] = static_cast<uint8_t>(pick(2, 255));
            break;
        case 4:  // neither a request nor a reply
            b[5] = static_cast<uint8_t>(pick(3, 255));
            break;
        case 5: {  // announced payload beyond the largest
            const auto len = static_cast<uint16_t>(pick(pkt::maxPayloadSize + 1, 65535));
            b[pkt::payloadLenOff] = static_cast<uint8_t>(len & 0xff);
            b[pkt::payloadLenOff + 1] = static_cast<uint8_t>(len >> 8);
            break;
        }
        case 6:  // payload shorter than announced
            b = echoRequest(seq, echoToken, 100);
            b.resize(pkt::headerSize + pick(0, 99));
            break;
        case 7: {  // bytes after the payload
            const Bytes extra = randomBytes(pick(1, 64));
            b.insert(b.end(), extra.begin(), extra.end());
            break;
        }
        case 8: {  // oversized: a largest packet and more, beyond the receive buffer
            b = echoRequest(seq, echoToken, pkt::maxPayloadSize);
            const Bytes extra = randomBytes(pick(1, 1500));
            b.insert(b.end(), extra.begin(), extra.end());
            break;
        }
        case 9:  // noise of any length that does not start like a packet
            b = randomBytes(pick(0, 2200));
            if (!b.empty()) b[0] = 'X';
            break;
        case 10:
            return {echoRequest(seq, echoToken, pick(0, 64), pkt::typeReply), Verdict::notRequest};
        default:
            return {echoRequest(seq, "not-the-token", pick(0, 64)), Verdict::token};
    }
    return {std::move(b), Verdict::malformed};
}

bool waitReadable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// A raw TCP connection to 127.0.0.1. A narrow one has the smallest receive buffer and small
// segments, so that the sender's buffers, which it sizes by the segment size, stay small too.
int connectTo(int port, bool narrow = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (narrow) {
        const int one = 1, segment = 256;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    const sockaddr_in a = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer ends the connection; the bytes read, or nothing when it stays open.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms || !waitReadable(fd, left)) return std::nullopt;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
        if (n < 0) return std::nullopt;
        got.append(buf, static_cast<size_t>(n));
    }
}

// One garbage TCP stream and what the reflector must count for it.
struct Stream {
    Bytes bytes;
    bool halfClose = false;  // the reflector waits for more, so the client ends its side
    size_t replyBytes = 0;   // an answer expected before the end
    int requests = 0, replies = 0, malformed = 0, token = 0;
};

Stream garbageStream(std::mt19937& rng, uint32_t seq) {
    auto pick = [&](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (!b.empty()) b[0] = 'X';
        return b;
    };
    Stream s;
    switch (pick(0, 8)) {
        case 0:  // noise
            s.bytes = randomBytes(pick(pkt::headerSize, 4000));
            s.malformed = 1;
            break;
        case 1:  // wrong version
            s.bytes = echoRequest(seq, echoToken, 8);
            s.bytes[4] = static_cast<uint8_t>(pick(2, 255));
            s.malformed = 1;
            break;
        case 2: {  // announced payload beyond the largest
            s.bytes = echoRequest(seq, echoToken, 0);
            const auto len = static_cast<uint16_t>(pick(pkt::maxPayloadSize + 1, 65535));
            s.bytes[pkt::payloadLenOff] = static_cast<uint8_t>(len & 0xff);
            s.bytes[pkt::payloadLenOff + 1] = static_cast<uint8_t>(len >> 8);
            s.malformed = 1;
            break;
        }
        case 3:  // a whole frame of an unknown type
            s.bytes = echoRequest(seq, echoToken, pick(0, 64));
            s.bytes[5] = static_cast<uint8_t>(pick(3, 255));
            s.malformed = 1;
            break;
        case 4: {  // a good request, then noise
            s.bytes = echoRequest(seq, echoToken, pick(0, 64));
            s.replyBytes = s.bytes.size();
            const Bytes noise = randomBytes(pick(pkt::headerSize, 200));
            s.bytes.insert(s.bytes.end(), noise.begin(), noise.end());
            s.requests = s.replies = s.malformed = 1;
            break;
        }
        case 5:  // less than a header
            s.bytes = randomBytes(pick(1, pkt::headerSize - 1));
            s.halfClose = true;
            break;
        case 6:  // a header whose payload never comes
            s.bytes = echoRequest(seq, echoToken, 100);
            s.bytes.resize(pkt::headerSize + pick(0, 99));
            s.halfClose = true;
            break;
        case 7:  // a request with another token: dropped, the connection stays
            s.bytes = echoRequest(seq, "not-the-token", pick(0, 64));
            s.halfClose = true;
            s.requests = s.token = 1;
            break;
        default:  // nothing at all
            s.halfClose = true;
            break;
    }
    return s;
}

std::optional<uint32_t> replySeq(const std::vector<uint8_t>& reply) {
    auto v = pkt::parseView(reply);
    if (!v || v->Type != pkt::typeReply) return std::nullopt;
    return v->Sequence;
}

TEST(FaultE2E, MalformedFloodsLeaveTheReflectorAnsweringAndCountedExactly) {
    const int tcpPort = freePort(), udpPort = freePort(), metricsPort = freePort();
    Process reflector(
        binPath("tidewell-reflector"),
        ProcessOptions{.args = {"-mode", "reflector", "-bind", "127.0.0.1", "-tcp-port",
                                std::to_string(tcpPort), "-udp-port", std::to_string(udpPort),
                                "-token", echoToken},
                       .env = {{"TW_METRICS_ADDR", ":" + std::to_string(metricsPort)}}});
    ASSERT_TRUE(reflector.waitForStderr("metrics listening")) << reflector.stderrText();

    std::mt19937 rng(20261216);
    constexpr uint64_t datagrams = 1'000'000;
    // The reflector's receive queue holds a window easily; a good request after each window is
    // answered only once everything before it was read, so nothing is lost to a full queue.
    constexpr size_t window = 48;
    uint64_t malformed = 0, notRequest = 0, token = 0, barriers = 0;
    {
        UdpClient good("127.0.0.1", udpPort);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopbackAddress(udpPort);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        std::vector<Datagram> batch;
        std::vector<iovec> iov(window);
        std::vector<mmsghdr> msgs(window);
        uint64_t sent = 0;
        while (sent < datagrams) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(window, datagrams - sent));
            batch.clear();
            for (size_t i = 0; i < n; ++i) {
                batch.push_back(hostileDatagram(rng, static_cast<uint32_t>(sent + i)));
                iov[i] = {batch[i].bytes.data(), batch[i].bytes.size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            size_t done = 0;
            while (done < n) {
                const int r =
                    ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
                ASSERT_GT(r, 0) << std::strerror(errno);
                done += static_cast<size_t>(r);
            }
            for (const auto& d : batch) {
                malformed += d.verdict == Verdict::malformed;
                notRequest += d.verdict == Verdict::notRequest;
                token += d.verdict == Verdict::token;
            }
            sent += n;
            const auto seq = static_cast<uint32_t>(++barriers);
            good.send(echoRequest(seq, echoToken, 16));
            auto reply = good.receive(10s);
            ASSERT_TRUE(reply) << "no answer after " << sent << " datagrams";
            ASSERT_EQ(replySeq(*reply), seq);
        }
        ::close(fd);
    }

    constexpr int streams = 1000;
    int tcpRequests = 0, tcpReplies = 0, tcpMalformed = 0, tcpToken = 0;
    for (int i = 0; i < streams; ++i) {
        const Stream s = garbageStream(rng, static_cast<uint32_t>(i));
        const int fd = connectTo(tcpPort);
        ASSERT_GE(fd, 0) << "stream " << i;
        ASSERT_TRUE(sendAll(fd, s.bytes)) << "stream " << i;
        if (s.halfClose) ::shutdown(fd, SHUT_WR);
        const auto got = readToEnd(fd, 10s);
        ::close(fd);
        ASSERT_TRUE(got) << "stream " << i << " was not ended by the reflector";
        ASSERT_EQ(got->size(), s.replyBytes) << "stream " << i;
        tcpRequests += s.requests;
        tcpReplies += s.replies;
        tcpMalformed += s.malformed;
        tcpToken += s.token;
    }

    // Still answering, on both transports.
    UdpClient udp("127.0.0.1", udpPort);
    udp.send(echoRequest(7, echoToken, 32));
    auto udpReply = udp.receive(10s);
    ASSERT_TRUE(udpReply);
    EXPECT_EQ(replySeq(*udpReply), 7u);
    {
        TcpClient tcp("127.0.0.1", tcpPort);
        ASSERT_TRUE(tcp.connected());
        const Bytes req = echoRequest(8, echoToken, 32);
        tcp.send(req);
        auto tcpReply = tcp.receive(req.size(), 10s);
        ASSERT_TRUE(tcpReply);
        EXPECT_EQ(replySeq(*tcpReply), 8u);
    }
    ++tcpRequests;
    ++tcpReplies;

    // The last connection is counted once the reflector has seen it close.
    std::map<std::string, double> m;
    for (int i = 0; i < 200; ++i) {
        m = scrape(metricsPort);
        if (valueOf(m, "tidewell_reflector_tcp_connections") == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto drop = [&](const char* transport, const char* reason) {
        return valueOf(m, std::string("tidewell_reflector_dropped_total{reason=") + reason +
                              ",transport=" + transport + "}");
    };
    EXPECT_EQ(valueOf(m, "tidewell_reflector_tcp_connections"), 0);
    EXPECT_EQ(valueOf(m, "tidewell_reflector_requests_total{transport=udp}"),
              static_cast<double>(datagrams + barriers + 1));
    EXPECT_EQ(valueOf(m, "tidewell_reflector_replies_total{transport=udp}"),
              static_cast<double>(barriers + 1));
    EXPECT_EQ(drop("udp", "malformed"), static_cast<double>(malformed));
    EXPECT_EQ(drop("udp", "not_request"), static_cast<double>(notRequest));
    EXPECT_EQ(drop("udp", "token"), static_cast<double>(token));
    EXPECT_EQ(drop("udp", "payload_too_large"), 0);
    EXPECT_EQ(valueOf(m, "tidewell_reflector_requests_total{transport=tcp}"), tcpRequests);
    EXPECT_EQ(valueOf(m, "tidewell_reflector_replies_total{transport=tcp}"), tcpReplies);
    EXPECT_EQ(drop("tcp", "malformed"), tcpMalformed);
    EXPECT_EQ(drop("tcp", "token"), tcpToken);
    EXPECT_EQ(drop("tcp", "not_request"), 0);

    reflector.signal(SIGTERM);
    EXPECT_EQ(reflector.wait(20s), 0) << reflector.stderrText();
    report("malformed floods", {{"udp_datagrams", datagrams},
                                {"udp_malformed", malformed},
                                {"udp_not_request", notRequest},
                                {"udp_wrong_token", token},
                                {"udp_good_requests", barriers + 1},
                                {"tcp_streams", streams},
                                {"tcp_malformed", static_cast<uint64_t>(tcpMalformed)},
                                {"tcp_wrong_token", static_cast<uint64_t>(tcpToken)},
                                {"tcp_good_requests", static_cast<uint64_t>(tcpReplies)}});
}

// ---- a center in front of a node ----

constexpr const char* apiToken = "api-fault";
constexpr const char* nodeToken = "node-fault";

// A center directory with one group, one account reached by its API token, and servers.
struct CenterDir {
    std::string dir = makeTempDir();

    CenterDir() {
        writeFile(dir + "/groups.json", R"({"groups":[{"id":"ops","name":"Ops"}]})");
        writeFile(dir + "/tokens.json",
                  R"({"tokens":[{"id":"1","group":"ops","account":"carol","tokenHash":")" +
                      server::hashSecret(apiToken) + R"("}]})");
        fs::create_directory(dir + "/servers");
    }
    ~CenterDir() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // A confidential server: the center relays its jobs.
    static std::string server(const std::string& id, const std::string& name, int port) {
        return R"({"id":")" + id + R"(","name":")" + name + R"(","controlUrl":"http://127.0.0.1:)" +
               std::to_string(port) + R"(","groups":["ops"],"confidential":true,"nodeToken":")" +
               nodeToken + "\"}";
    }
};

std::unique_ptr<Process> startCenter(const std::string& dir, int port) {
    auto p = std::make_unique<Process>(
        binPath("tidewell-reflector"),
        ProcessOptions{.args = {"-mode", "center", "-center-dir", dir, "-control-addr",
                                "127.0.0.1:" + std::to_string(port)}});
    EXPECT_TRUE(p->waitForStderr("control listening")) << p->stderrText();
    return p;
}

std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

std::string jobBody(int port, int durationSec) {
    return R"({"target":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"profile":"tcp-connect","intervalMs":200,"timeoutMs":1000,"durationSec":)" +
           std::to_string(durationSec) + "}";
}

TEST(FaultE2E, ANodeKilledMidStreamReachesTheCentersClientAsABrokenStream) {
    const int nodePort = freePort();
    Process node(binPath("tidewell-reflector"),
                 ProcessOptions{.args = {"-mode", "node", "-control-addr",
                                         "127.0.0.1:" + std::to_string(nodePort), "-allow-private",
                                         "-node-token", nodeToken}});
    ASSERT_TRUE(node.waitForStderr("node control listening")) << node.stderrText();
    CenterDir d;
    writeFile(d.dir + "/servers/n.json", CenterDir::server("n", "Node", nodePort));
    const int centerPort = freePort();
    auto center = startCenter(d.dir, centerPort);

    HttpClient c("127.0.0.1", centerPort);
    auto created =
        c.request("POST", "/v1/center/servers/n/jobs", jobBody(freePort(), 60), bearer(apiToken));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = server::json::readFirst(created->body)->at("jobId");

    HttpClient stream("127.0.0.1", centerPort);
    auto head = stream.openStream("/v1/center/servers/n/jobs/" + id + "/stream", bearer(apiToken));
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    std::string before = stream.readUntil("event: sample", 20s);
    ASSERT_NE(before.find("event: sample"), std::string::npos) << before;

    node.signal(SIGKILL);
    ASSERT_TRUE(node.wait(10s));
    // Whatever was still on its way may arrive; then the body must break off, not end.
    std::string after;
    std::optional<std::string> piece;
    for (int i = 0; i < 1000; ++i) {
        piece = stream.readBody(20s);
        if (!piece || piece->empty()) break;
        after += *piece;
    }
    EXPECT_FALSE(piece.has_value()) << "the relayed stream ended as if complete";
    EXPECT_EQ((before + after).find("event: end"), std::string::npos);
    EXPECT_TRUE(center->waitForStderr("center proxy failed server=n")) << center->stderrText();

    // The center itself is unharmed.
    HttpClient again("127.0.0.1", centerPort);
    auto catalog = again.request("GET", "/v1/center/catalog", {}, bearer(apiToken));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->status, 200);
    center->signal(SIGTERM);
    EXPECT_EQ(center->wait(20s), 0) << center->stderrText();
    const auto count = [](const std::string& text) {
        uint64_t n = 0;
        for (size_t at = 0; (at = text.find("event: sample", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    report("node killed mid-stream",
           {{"samples_before_kill", count(before)}, {"samples_after_kill", count(after)}});
}

// Writes the file whole, either in place (truncate, then write) or beside it and renamed over it.
void rewrite(const std::string& path, const std::string& text, bool inPlace) {
    const std::string target = inPlace ? path : path + ".tmp";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << target;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    if (!inPlace) {
        ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
    }
}

TEST(FaultE2E, ADirectoryRewrittenUnderLoadNeverGivesAHalfReadCatalog) {
    CenterDir d;
    const std::string file = d.dir + "/servers/n.json";
    // Two versions of different sizes, so that a mix or a cut of them shows.
    const std::string versions[2] = {
        CenterDir::server("n", "Version A", 1),
        CenterDir::server("n", "Version B " + std::string(3000, 'b'), 2)};
    writeFile(file, versions[0]);
    const int centerPort = freePort();
    auto center = startCenter(d.dir, centerPort);

    HttpClient c("127.0.0.1", centerPort);
    std::string answers[2];
    for (int v : {1, 0}) {
        writeFile(file, versions[v]);
        auto a = c.request("GET", "/v1/center/catalog", {}, bearer(apiToken));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->status, 200) << a->body;
        answers[v] = a->body;
    }
    ASSERT_NE(answers[0], answers[1]);

    std::atomic<bool> stop{false};
    uint64_t inPlace = 0, renamed = 0;
    std::thread writer([&] {
        for (uint64_t i = 0; !stop; ++i) {
            const bool place = (i / 2) % 2 == 0;
            rewrite(file, versions[i % 2], place);
            (place ? inPlace : renamed) += 1;
            // Pacing only: hundreds of rewrites a second, each file whole most of the time.
            std::this_thread::sleep_for(5ms);
        }
    });
    constexpr int requests = 3000;
    uint64_t seen[2] = {0, 0};
    // The center reads a directory that fails to load a few more times over some milliseconds,
    // which rides out an in-place rewrite; a writer held up longer than that between emptying
    // the file and filling it again (a loaded machine) leaves the file really unreadable for
    // that moment, and the honest answer is then the configuration error, never a cut catalog.
    uint64_t unreadable = 0;
    int bad = 0;
    for (int i = 0; i < requests && bad < 5; ++i) {
        auto a = c.request("GET", "/v1/center/catalog", {}, bearer(apiToken));
        if (a && a->status == 200 && a->body == answers[0]) {
            ++seen[0];
        } else if (a && a->status == 200 && a->body == answers[1]) {
            ++seen[1];
        } else if (a && a->status == 500 && a->body.find("\"config\"") != std::string::npos) {
            ++unreadable;
        } else {
            ++bad;
            ADD_FAILURE() << "request " << i << ": "
                          << (a ? std::to_string(a->status) + " " + a->body.substr(0, 300)
                                : std::string("no answer"));
            c.close();
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[1], 0u);
    center->signal(SIGTERM);
    EXPECT_EQ(center->wait(20s), 0) << center->stderrText();
    report("directory rewritten under load",
           {{"catalog_requests", seen[0] + seen[1] + unreadable + bad},
            {"answers_unreadable_directory", unreadable},
            {"answers_version_a", seen[0]},
            {"answers_version_b", seen[1]},
            {"rewrites_in_place", inPlace},
            {"rewrites_by_rename", renamed}});
}

// ---- a stream reader that stops reading ----

// A number from the process's status file, such as "VmRSS" (in KiB) or "Threads"; 0 when
// unreadable.
uint64_t statusField(pid_t pid, std::string_view name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoull(line.substr(name.size() + 1));
        }
    }
    return 0;
}

// The resident memory of a process in bytes.
uint64_t residentBytes(pid_t pid) {
    return statusField(pid, "VmRSS") * 1024;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
constexpr bool threadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool threadSanitizer = false;
#endif

TEST(FaultE2E, AStreamReaderThatStopsReadingIsDroppedAndHoldsNoGrowingMemory) {
    const int nodePort = freePort();
    Process node(
        binPath("tidewell-reflector"),
        ProcessOptions{.args = {"-mode", "node", "-control-addr",
                                "127.0.0.1:" + std::to_string(nodePort), "-allow-private"}});
    ASSERT_TRUE(node.waitForStderr("node control listening")) << node.stderrText();
    HttpClient c("127.0.0.1", nodePort);
    auto created = c.request("POST", "/v1/jobs", jobBody(freePort(), 120));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = server::json::readFirst(created->body)->at("jobId");

    // A narrow connection that nothing is ever read from.
    const int fd = connectTo(nodePort, true);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /v1/jobs/" + id + "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, Bytes(ask.begin(), ask.end())));

    const uint64_t baseline = residentBytes(node.pid());
    uint64_t peak = baseline;
    int polls = 0;
    bool gone = false;
    // Well inside the job's two minutes; the node is expected to give up on the reader first.
    for (; polls < 200 && !gone; ++polls) {
        std::this_thread::sleep_for(250ms);
        peak = std::max(peak, residentBytes(node.pid()));
        auto snap = c.request("GET", "/v1/jobs/" + id);
        ASSERT_TRUE(snap);
        gone = snap->status == 404;
    }
    EXPECT_TRUE(gone) << "the job still runs for a reader that takes nothing";
    // Under the thread sanitizer each thread's record of its memory accesses (1 MiB at the
    // runtime's default size) and the sanitizer's other state fill in as the thread first
    // works, which takes a node with a pool for 15 processors about 20 MiB past its start:
    // the sanitizer's memory, not the node's, so each thread is allowed 1 MiB more there.
    const uint64_t limit =
        (16u << 20) + (threadSanitizer ? statusField(node.pid(), "Threads") << 20 : 0);
    EXPECT_LT(peak - baseline, limit) << "from " << baseline << " to " << peak;

    // What the node had sent is there to read, and it ends without an end event.
    const auto text = readToEnd(fd, 20s);
    ::close(fd);
    ASSERT_TRUE(text) << "the node still holds the connection";
    EXPECT_EQ(text->find("event: end"), std::string::npos);
    uint64_t samples = 0;
    for (size_t at = 0; (at = text->find("event: sample", at)) != std::string::npos; ++at) {
        ++samples;
    }
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(c.request("GET", "/v1/info")->status, 200);
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(20s), 0) << node.stderrText();
    report("stalled stream reader", {{"samples_sent_before_drop", samples},
                                     {"seconds_until_dropped", static_cast<uint64_t>(polls / 4)},
                                     {"rss_baseline_kib", baseline / 1024},
                                     {"rss_peak_kib", peak / 1024}});
}

}  // namespace
}  // namespace tw::e2e
