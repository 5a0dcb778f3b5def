// DNS query bytes, query ids, and the verdicts on the datagrams that come back.
#include "core/dns_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::core::dns {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Checks the codec from both ends: the exact bytes of a query, and the verdict for each kind of
// datagram or ending. The helpers question and reply build the expected name section and fake
// replies by hand, independently of the codec's own writers. Table-driven cases cover the server
// and application sides separately, because the same bad datagram ends one side's wait and is only
// remembered by the other.
Bytes question(std::initializer_list<std::string> labels) {
    Bytes b;
    for (const auto& l : labels) {
        b.push_back(static_cast<uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.insert(b.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    return b;
}

TEST(DnsQuery, Bytes) {
    auto msg = queryMessage(0x1234, "example.com");
    ASSERT_TRUE(msg);
    // In order: the id, the flags with recursion desired, a question count of 1, and three zero
    // counts.
    Bytes want = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes q = question({"example", "com"});
    want.insert(want.end(), q.begin(), q.end());
    EXPECT_EQ(*msg, want);
}

TEST(DnsQuery, Names) {
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        Bytes want;
    };
    // Leading, doubled and trailing dots vanish, and a name without labels leaves just the
    // terminating zero. Lengths count bytes, not characters, and 63 is the longest label accepted.
    const Case cases[] = {
        {"..www..example.org.", question({"www", "example", "org"})},
        {"", question({})},
        {".", question({})},
        {label63 + ".x", question({label63, "x"})},
        {"测试.cn", question({"测试", "cn"})},
    };
    for (const auto& c : cases) {
        auto msg = queryMessage(7, c.name);
        ASSERT_TRUE(msg) << c.name;
        EXPECT_EQ(Bytes(msg->begin() + 12, msg->end()), c.want) << c.name;
    }
    // 64 bytes is one over the limit. The bad label comes second, so the valid "ok" before it must
    // not yield a partial message.
    auto tooLong = queryMessage(7, "ok." + std::string(64, 'b') + ".com");
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().is(errLabelTooLong));
    EXPECT_EQ(tooLong.error().message(), "label too long");

    const Outcome o = queryNotBuilt();
    EXPECT_EQ(o.Status, status::error);
    EXPECT_EQ(o.Kind, kind::query);
    EXPECT_EQ(o.Note, "无法构造 DNS 查询");
}

TEST(DnsQuery, IdsStartPerSideAndNeverUseZero) {
    IdCounter server(Side::server), app(Side::app);
    EXPECT_EQ(server.next(), 1);
    EXPECT_EQ(app.next(), 2);
    // Id 1 is already taken, so these 65534 calls hand out 2 to 65535 and the next one wraps.
    for (int i = 2; i <= 65535; ++i) ASSERT_NE(server.next(), 0);
    EXPECT_EQ(server.next(), 1);  // the 65536th query
    // One call fewer than for the server, since this counter began at 2: the loop hands out 3 to
    // 65535.
    for (int i = 2; i <= 65534; ++i) ASSERT_NE(app.next(), 0);
    EXPECT_EQ(app.next(), 1);
}

// A bare 12-byte header. The top bit of flagsHigh marks a response, so 0x81 passes as an answer
// and 0x01 does not.
Bytes reply(uint16_t id, uint8_t flagsHigh, uint8_t flagsLow = 0x80) {
    Bytes b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flagsHigh, flagsLow};
    b.resize(12, 0);
    return b;
}

// The note is compared only when a status is expected.
struct Verdict {
    std::optional<std::string> status;  // none: keep reading
    std::string note;
};

TEST(DnsReply, Offer) {
    struct Case {
        const char* name;
        Side side;
        Bytes datagram;
        Verdict want;
    };
    // The nxdomain row differs from the answer only in the low flags byte, which offer does not
    // read: an error reply still proves the server responded. Eleven bytes is one short of a
    // header.
    const Case cases[] = {
        {"answer", Side::server, reply(9, 0x81), {"ok", "收到 DNS 应答"}},
        {"nxdomain", Side::server, reply(9, 0x81, 0x83), {"ok", "收到 DNS 应答"}},
        {"other id", Side::server, reply(8, 0x81), {}},
        {"short", Side::server, Bytes(11, 0), {"protocol", "DNS 应答太短"}},
        {"no QR", Side::server, reply(9, 0x01), {"protocol", "收到的包不是 DNS 应答"}},
        {"answer", Side::app, reply(9, 0x81), {"ok", "收到 DNS 应答"}},
        {"other id", Side::app, reply(8, 0x01), {}},
        {"short", Side::app, Bytes(4, 0), {}},
        {"no QR", Side::app, reply(9, 0x01), {}},
    };
    for (const auto& c : cases) {
        ReplyWait wait(9, c.side);
        auto got = wait.offer(c.datagram, 3ms);
        // An assertion, so that a missing outcome stops the test before c.want.status is
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.status.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->Status, *c.want.status) << c.name;
        EXPECT_EQ(got->Kind, kind::query);
        EXPECT_EQ(got->Note, c.want.note) << c.name;
        EXPECT_EQ(got->HasRtt, got->Status == "ok") << c.name;
        if (got->HasRtt) {
            EXPECT_EQ(got->Rtt, 3ms);
        }
    }
}

TEST(DnsReply, End) {
    // Nothing is offered to this wait, so invalidSeen_ stays false and the reason alone decides.
    // One object serves all the cases because end is const.
    ReplyWait quiet(1, Side::server);
    struct Case {
        WaitEnd why;
        const char* status;
        const char* note;
    };
    const Case cases[] = {
        {WaitEnd::stopped, "unknown", "已停止"},
        {WaitEnd::refused, "refused", "DNS 端口不可达"},
        {WaitEnd::silent, "unknown", "没有收到 DNS 应答，不能据此断定物理丢包"},
    };
    for (const auto& c : cases) {
        const Outcome o = quiet.end(c.why);
        EXPECT_EQ(o.Status, c.status);
        EXPECT_EQ(o.Kind, kind::query);
        EXPECT_EQ(o.Note, c.note);
        EXPECT_FALSE(o.HasRtt);
    }

    // The application keeps waiting after a bad datagram and reports it when time runs out.
    ReplyWait app(1, Side::app);
    // Four bytes are too few for a header, which sets the flag; the next datagram has a foreign id
    // and leaves it alone.
    EXPECT_FALSE(app.offer(Bytes{1, 2, 3, 4}, 1ms));
    EXPECT_FALSE(app.offer(reply(2, 0x81), 1ms));
    EXPECT_TRUE(app.invalidSeen());
    const Outcome o = app.end(WaitEnd::silent);
    EXPECT_EQ(o.Status, status::protocol);
    EXPECT_EQ(o.Note, "收到的包不是 DNS 应答");
    // Being stopped wins even though the malformed datagram is still remembered.
    EXPECT_EQ(app.end(WaitEnd::stopped).Note, "已停止");
    // A matching answer after the bad one still wins.
    EXPECT_EQ(app.offer(reply(1, 0x80), 1ms)->Status, status::ok);
}

}  // namespace
}  // namespace tw::core::dns
