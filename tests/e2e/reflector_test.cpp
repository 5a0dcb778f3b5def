// The reflector binary as a peer meets it: replies byte for byte, token checks, TCP framing,
// start-up errors with their exit statuses, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/echo_packet.hpp"
#include "tests/e2e/support/echo_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

namespace pkt = core::echo;
using namespace std::chrono_literals;

// The ports are declared before proc, so they are already chosen when the constructor body builds
// the argument list from them.
struct Reflector {
    int tcp = freePort();
    int udp = freePort();
    std::unique_ptr<Process> proc;

    // Returns once the token check line has appeared on stderr, which is what lets a test send its
    // first packet straight away. The wait matches only the words shared by the enabled and
    // disabled forms, so it works with or without -token. It is an EXPECT because a fatal ASSERT
    // cannot be used in a constructor.
    explicit Reflector(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"-bind", "127.0.0.1", "-tcp-port", std::to_string(tcp),
                                         "-udp-port", std::to_string(udp)};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<Process>(binPath("tidewell-reflector"),
                                         ProcessOptions{.args = args, .env = env});
        EXPECT_TRUE(proc->waitForStderr("echo token check")) << proc->stderrText();
    }
};

// The reply is the request with type 2 and the server's time; nothing else changes.
void expectReplyTo(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    // The sizes must match before the loop, which indexes both vectors by the request's length. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(reply.size(), request.size());
    for (size_t i = 0; i < request.size(); ++i) {
        // Byte 5 is the type and bytes 20 to 27 are the eight that readLE64 reads below. These are
        // the only positions allowed to differ.
        if (i == 5 || (i >= 20 && i < 28)) continue;
        ASSERT_EQ(reply[i], request[i]) << "byte " << i;
    }
    EXPECT_EQ(reply[5], pkt::typeReply);
    // The server's clock cannot be predicted here, so the time only has to be filled in.
    EXPECT_NE(pkt::readLE64(reply.data() + 20), 0u);
}

// Reads four bytes at offset 8 without checking the length, so the packet must hold at least 12
// bytes.
uint32_t seqOf(const std::vector<uint8_t>& p) { return pkt::readLE32(p.data() + 8); }

TEST(ReflectorE2E, UdpRepliesAndRefusals) {
    Reflector r;
    UdpClient c("127.0.0.1", r.udp);
    // The sequence number is payload + 1, giving 1, 2, 1339 and 2049, so a reply left over from an
    // earlier round cannot pass for the current one. The server runs without -token, so the token
    // in the request must make no difference.
    for (size_t payload : {size_t{0}, size_t{1}, size_t{1338}, size_t{2048}}) {
        const auto req = echoRequest(static_cast<uint32_t>(payload + 1), "ignored-without-check", payload);
        c.send(req);
        auto reply = c.receive();
        ASSERT_TRUE(reply) << payload;
        expectReplyTo(req, *reply);
    }
    // Nothing answers a reply packet, a short datagram or garbage; the next request still is.
    c.send(echoRequest(100, "", 0, pkt::typeReply));
    c.send(std::vector<uint8_t>(10, 0x41));
    c.send(std::vector<uint8_t>(3000, 0x41));
    c.send(echoRequest(101));
    // Silence is proved by order rather than by waiting for a timeout: an answer to one of the
    // earlier packets would be received in place of the one for 101.
    auto next = c.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(seqOf(*next), 101u);
    r.proc->signal(SIGTERM);
    EXPECT_EQ(r.proc->wait(), 0);
}

TEST(ReflectorE2E, TokenCheck) {
    Reflector r({"-token", "s3cret", "-v"});
    EXPECT_NE(r.proc->stderrText().find("echo token check enabled"), std::string::npos);
    // The configured token must not show up in the log. The same check is repeated at the end of
    // the test, once rejections have been logged as well.
    EXPECT_EQ(r.proc->stderrText().find("s3cret"), std::string::npos);
    UdpClient c("127.0.0.1", r.udp);
    // One character short of the token, so matching a prefix is not enough. The good request
    // follows it, and the first reply received must carry 2.
    c.send(echoRequest(1, "s3cre"));
    c.send(echoRequest(2, "s3cret"));
    auto reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(seqOf(*reply), 2u);
    EXPECT_TRUE(r.proc->waitForStderr("reject seq=1: token mismatch"));

    TcpClient t("127.0.0.1", r.tcp);
    // Differs from the token only in the case of one letter. The next request uses the same
    // connection, so a mismatch must not close it.
    t.send(echoRequest(3, "S3cret"));
    t.send(echoRequest(4, "s3cret"));
    auto tr = t.receive(pkt::headerSize);
    ASSERT_TRUE(tr);
    EXPECT_EQ(seqOf(*tr), 4u);
    EXPECT_TRUE(r.proc->waitForStderr("reject seq=3: token mismatch"));
    EXPECT_EQ(r.proc->stderrText().find("s3cret"), std::string::npos);
}

TEST(ReflectorE2E, TcpFraming) {
    Reflector r({"-v"});
    {
        TcpClient t("127.0.0.1", r.tcp);
        // Two requests in one segment.
        auto a = echoRequest(10, "", 5);
        auto b = echoRequest(11, "", 7);
        // Payloads of 5 and 7 bytes make the two packets unequal in length, so a server that
        // mistakes where the first ends would misread the second.
        std::vector<uint8_t> both = a;
        both.insert(both.end(), b.begin(), b.end());
        t.send(both);
        // Each receive asks for exactly one reply's length, so the second starts where the first
        // stopped in the stream.
        auto ra = t.receive(a.size());
        auto rb = t.receive(b.size());
        ASSERT_TRUE(ra && rb);
        expectReplyTo(a, *ra);
        expectReplyTo(b, *rb);
        // One request split over several writes.
        auto c = echoRequest(12, "", 100);
        // Sends pieces of 30 bytes, with min trimming the last one: a 70-byte packet would go out
        // as 30, 30 and 10. The server has to collect them all before it can reply.
        for (size_t off = 0; off < c.size(); off += 30) {
            t.send(std::vector<uint8_t>(c.begin() + off, c.begin() + std::min(off + 30, c.size())));
        }
        auto rc = t.receive(c.size());
        ASSERT_TRUE(rc);
        expectReplyTo(c, *rc);
        // A reply-type packet gets nothing, and the connection stays open.
        t.send(echoRequest(13, "", 0, pkt::typeReply));
        t.send(echoRequest(14));
        auto rd = t.receive(pkt::headerSize);
        ASSERT_TRUE(rd);
        EXPECT_EQ(seqOf(*rd), 14u);
    }
    {
        // Each malformed packet gets a connection of its own, because the server is expected to
        // close it. Over UDP garbage is merely dropped, since the next datagram starts afresh.
        TcpClient t("127.0.0.1", r.tcp);
        auto bad = echoRequest(20);
        bad[0] = 't';
        t.send(bad);
        EXPECT_TRUE(t.closedByPeer());
        EXPECT_TRUE(r.proc->waitForStderr("read: bad magic"));
    }
    {
        TcpClient t("127.0.0.1", r.tcp);
        auto badType = echoRequest(21);
        // Type 3 ends the connection, unlike the reply type above, which is ignored and leaves it
        // open.
        badType[5] = 3;
        t.send(badType);
        EXPECT_TRUE(t.closedByPeer());
        EXPECT_TRUE(r.proc->waitForStderr("read: unsupported type"));
    }
    // The match stops at the colon because the client's port is not known to the test.
    EXPECT_TRUE(r.proc->waitForStderr("tcp connected 127.0.0.1:"));
    r.proc->signal(SIGTERM);
    EXPECT_EQ(r.proc->wait(), 0);
    EXPECT_NE(r.proc->stderrText().find("shutting down"), std::string::npos);
}

TEST(ReflectorE2E, StartUpLinesAndSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        Reflector r;
        // This snapshot is taken as soon as the token check line has been seen, so the start-up
        // lines checked below must be written before it.
        const std::string err = r.proc->stderrText();
        EXPECT_NE(err.find("tidewell 1.1.4\n"), std::string::npos);
        EXPECT_NE(err.find("生效配置 mode=reflector bind=127.0.0.1 tcp_port=" + std::to_string(r.tcp)),
                  std::string::npos);
        EXPECT_NE(err.find("TCP reflector listening on 127.0.0.1:" + std::to_string(r.tcp)),
                  std::string::npos);
        EXPECT_NE(err.find("UDP reflector listening on 127.0.0.1:" + std::to_string(r.udp)),
                  std::string::npos);
        // Every line carries the date and time.
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tidewell)")));
        r.proc->signal(sig);
        EXPECT_EQ(r.proc->wait(), 0);
    }
}

TEST(ReflectorE2E, ConfigurationErrorsExitWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    };
    // The port 70000 is above the limit of 65535, and "Node" differs from a valid mode only in its
    // capital letter. Errors in a flag may be reported under the name of the matching environment
    // variable, as with -tcp-port and TW_TCP_PORT.
    const std::vector<Case> cases = {
        {{"-tcp-port", "70000"}, {}, "TW_TCP_PORT 必须是 0 到 65535 的整数，当前是 \"70000\""},
        {{}, {{"TW_MODE", "Node"}}, "TW_MODE 必须是 reflector、node、both、center 或 helper，当前是 \"Node\""},
        {{"extra"}, {}, "不认识的参数: extra"},
        {{"-mode", "center"}, {}, "中心模式需要 TW_CENTER_DIR 或 -center-dir"},
        {{"-tls-cert", "c.pem"}, {}, "TW_TLS_CERT 和 TW_TLS_KEY 必须同时填写"},
        {{"-env", "/nonexistent/x.env"}, {}, "找不到 -env 指定的文件: /nonexistent/x.env"},
        {{"-nope"}, {}, "flag provided but not defined: -nope"},
    };
    for (const auto& c : cases) {
        Process p(binPath("tidewell-reflector"), {.args = c.args, .env = c.env});
        EXPECT_EQ(p.wait(), 1) << c.message;
        const std::string err = p.stderrText();
        // The leading space and the closing newline pin the message to the end of its line, so
        // extra text after it would fail.
        EXPECT_NE(err.find(" " + c.message + "\n"), std::string::npos) << err;
        // A bad configuration must be refused before a listener is announced.
        EXPECT_EQ(err.find("listening"), std::string::npos);
    }
}

TEST(ReflectorE2E, EnvironmentFileInWorkingDirectory) {
    const std::string dir = makeTempDir();
    const int port = freePort();
    // The file mixes a comment, an export prefix and a quoted value, and the checks below depend
    // on all three being parsed.
    writeFile(dir + "/.env", "# lab\nexport TW_UDP_PORT=" + std::to_string(port) +
                                 "\nTW_TCP_PORT=0\nTW_BIND=127.0.0.1\nTW_TOKEN='t0k'\n");
    Process p(binPath("tidewell-reflector"), {.workDir = dir});
    ASSERT_TRUE(p.waitForStderr("echo token check enabled")) << p.stderrText();
    const std::string err = p.stderrText();
    EXPECT_NE(err.find("tcp_port=0 udp_port=" + std::to_string(port)), std::string::npos);
    EXPECT_NE(err.find("配置文件=" + dir + "/.env\n"), std::string::npos) << err;
    // TCP port 0 turns the TCP listener off instead of asking the system for a free port.
    EXPECT_EQ(err.find("TCP reflector listening"), std::string::npos);
    UdpClient c("127.0.0.1", port);
    c.send(echoRequest(7, "t0k"));
    // A reply to the bare t0k shows that the quotes are not part of the token.
    ASSERT_TRUE(c.receive());

    writeFile(dir + "/.env", "TW_MODE=node\nTW_NOPE=1\n");
    Process bad(binPath("tidewell-reflector"), {.workDir = dir});
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.stderrText().find(dir + "/.env: 第 2 行不认识的配置项 TW_NOPE"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(ReflectorE2E, HashCommandAndHelp) {
    Process hash(binPath("tidewell-reflector"),
                 {.args = {"-mode", "node", "--hash-secret"}, .stdinText = "abc\n"});
    EXPECT_EQ(hash.wait(), 0);
    // This is the well-known SHA-256 digest of the three bytes "abc", so the newline that ends the
    // input is not hashed.
    EXPECT_EQ(hash.stdoutText(),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
    // Stderr stays empty even with -mode node given, so the command finishes without the usual
    // start-up lines.
    EXPECT_EQ(hash.stderrText(), "");

    Process empty(binPath("tidewell-reflector"), {.args = {"-hash-secret"}, .stdinText = ""});
    EXPECT_EQ(empty.wait(), 1);
    EXPECT_NE(empty.stderrText().find("请从标准输入传入一行要计算哈希的内容"), std::string::npos);

    Process help(binPath("tidewell-reflector"), {.args = {"-h"}});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_TRUE(help.stderrText().starts_with("澜汐仪节点\n"));
}

TEST(ReflectorE2E, PortInUseIsFatal) {
    Reflector first;
    // UDP port 0 leaves the TCP port as the only possible conflict.
    Process second(binPath("tidewell-reflector"),
                   {.args = {"-bind", "127.0.0.1", "-tcp-port", std::to_string(first.tcp), "-udp-port", "0"}});
    EXPECT_EQ(second.wait(), 1);
    // The text ends at the colon because the system's own error wording follows.
    EXPECT_NE(second.stderrText().find("tcp listen 127.0.0.1:" + std::to_string(first.tcp) + ": "),
              std::string::npos);
}

// Several sockets share the UDP port: every sender, from hosts of their own or from one host,
// still gets each answer in the order it asked, and the port stays this server's own.
TEST(ReflectorE2E, SharedUdpPortKeepsEachSendersOrder) {
    Reflector r({"-udp-sockets", "4"});
    // Two senders from each of four loopback addresses.
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = loopbackAddress(0);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i / 2));
        const sockaddr_in to = loopbackAddress(r.udp);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        // Connecting a UDP socket fixes its destination for send and makes it accept datagrams
        // from the server's address only.
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        fds.push_back(fd);
    }
    constexpr uint32_t perSender = 25;
    // The senders take turns within each round, and all 200 requests go out before the first reply
    // is read. Requests from different senders are therefore mixed on the way in, while each
    // sender's own run from 1 to 25.
    for (uint32_t seq = 1; seq <= perSender; ++seq) {
        for (int fd : fds) {
            const auto req = echoRequest(seq);
            ::send(fd, req.data(), req.size(), 0);
        }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        // A missing reply makes recv fail after five seconds instead of blocking the test forever.
        timeval limit{5, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (uint32_t seq = 1; seq <= perSender; ++seq) {
            std::vector<uint8_t> reply(4096);
            const ssize_t n = ::recv(fds[i], reply.data(), reply.size(), 0);
            ASSERT_GT(n, 0) << "sender " << i << " seq " << seq;
            EXPECT_EQ(seqOf(reply), seq) << "sender " << i;
        }
    }
    for (int fd : fds) ::close(fd);

    // The second server also asks for several sockets on the port, and must still be refused while
    // the first holds it. Its TCP port is 0, so only UDP can fail.
    Process second(binPath("tidewell-reflector"),
                   {.args = {"-bind", "127.0.0.1", "-tcp-port", "0", "-udp-port",
                             std::to_string(r.udp), "-udp-sockets", "2"}});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.stderrText().find("udp listen 127.0.0.1:" + std::to_string(r.udp) + ": "),
              std::string::npos)
        << second.stderrText();
}

TEST(ReflectorE2E, IPv6Wildcard) {
    const int port = freePort();
    // TCP and UDP have separate port spaces, so one number serves both.
    Process p(binPath("tidewell-reflector"),
              {.args = {"-bind", "::", "-tcp-port", std::to_string(port), "-udp-port", std::to_string(port)}});
    ASSERT_TRUE(p.waitForStderr("echo token check")) << p.stderrText();
    EXPECT_NE(p.stderrText().find("TCP reflector listening on [::]:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(p.stderrText().find("UDP reflector listening on [::]:" + std::to_string(port)), std::string::npos);
    // Dual stack: an IPv4 client reaches the IPv6 wildcard socket.
    UdpClient c("127.0.0.1", port);
    c.send(echoRequest(1));
    EXPECT_TRUE(c.receive());
}

}  // namespace
}  // namespace tw::e2e
