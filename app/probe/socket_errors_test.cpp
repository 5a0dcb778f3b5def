// Socket failures into outcomes, and the address facts that outcomes carry.
#include "app/probe/socket_errors.hpp"

#include <gtest/gtest.h>

#include "app/probe/address_stamps.hpp"
#include "core/reply_check.hpp"

namespace tw::app {
namespace {

// Each row pairs one error with the status, kind and note it must produce. Rows that match several
// rules pin down the order of the checks in classifySocket, so moving a check there can break
// them.
TEST(ClassifySocket, FirstMatchWins) {
    struct Case {
        SocketError error;
        const char* status;
        const char* kind;
        const char* note;
    } cases[] = {
        {SocketError("解析到的地址都不在已打开的地址族里"), "error", "query",
         "解析到的地址都不在已打开的地址族里"},
        // The loop's own refusal wins even over a refused code.
        {SocketError("数据报套接字已关闭", 111), "error", "query", "数据报套接字已关闭"},
        {SocketError("Socket operation timed out"), "timeout", "connect", "连接超时"},
        {SocketError("x", 0, "Connection TIMEOUT"), "timeout", "connect", "连接超时"},
        // A time-out wins over a lookup failure.
        {SocketError("Failed host lookup: timed out"), "timeout", "connect", "连接超时"},
        {SocketError("Failed host lookup: Host not found"), "dns", "connect", "域名无法解析"},
        {SocketError("lookup", 0, "Name or service not known"), "dns", "connect", "域名无法解析"},
        {SocketError("nodename nor servname provided"), "dns", "connect", "域名无法解析"},
        {SocketError("No address associated with hostname"), "dns", "connect", "域名无法解析"},
        {SocketError("拒绝", 10061), "refused", "connect", "连接被拒绝"},
        {SocketError("whatever", 61), "refused", "connect", "连接被拒绝"},
        {SocketError("whatever", 111), "refused", "connect", "连接被拒绝"},
        {SocketError("Connection refused"), "refused", "connect", "连接被拒绝"},
        {SocketError("x", 0, "target machine actively refused it"), "refused", "connect",
         "连接被拒绝"},
        {SocketError("Network unreachable", 101), "error", "connect", "连接失败"},
        {SocketError(""), "error", "connect", "连接失败"},
    };
    // All rows share these assertions, so the error's message is printed to point to the row that
    // failed.
    for (const auto& c : cases) {
        const core::Outcome o = classifySocket(c.error);
        EXPECT_EQ(o.Status, c.status) << c.error.message();
        EXPECT_EQ(o.Kind, c.kind) << c.error.message();
        EXPECT_EQ(o.Note, c.note) << c.error.message();
        // These hold for every row: classification fills in status, kind and note, and the other
        // fields keep their empty values.
        EXPECT_FALSE(o.HasRtt);
        EXPECT_FALSE(o.Detail);
        EXPECT_FALSE(o.Reconnect);
        EXPECT_EQ(o.SelectionSkipped, 0);
    }
}

TEST(AddressStamps, AddressFamilyAndFallback) {
    // The base starts with one detail entry, so the checks can tell adding to the map from
    // replacing it.
    const core::Outcome base =
        core::outcomeOf("ok", "probe", "收到回显", core::withDetail({}, {{"motd", "m"}}));
    // Stamping returns a new outcome: address and family join "motd" in its map, while the base
    // still counts one entry.
    const auto v6 = stampAddress(base, QHostAddress("::1"));
    EXPECT_EQ(v6.detail("address"), "::1");
    EXPECT_EQ(v6.detail("family"), "IPv6");
    EXPECT_EQ(v6.detail("motd"), "m");
    EXPECT_EQ(base.Detail->size(), 1u) << "the original detail map is never changed";
    EXPECT_EQ(stampAddress(base, QHostAddress("10.0.0.1")).detail("family"), "IPv4");

    // Nothing to add: the very same detail map.
    EXPECT_EQ(withUsed(base, std::nullopt, "", 0).Detail, base.Detail);
    // With something to add, the address and the sentence land under their own detail keys, and
    // the count 2 goes to SelectionSkipped.
    const auto used = withUsed(base, QHostAddress("127.0.0.1"), "句子", 2);
    EXPECT_EQ(used.detail("address"), "127.0.0.1");
    EXPECT_EQ(used.detail("fallback"), "句子");
    EXPECT_EQ(used.SelectionSkipped, 2);
    // A sentence without an address is still recorded, and looking up the absent address gives
    // empty text instead of failing.
    const auto textOnly = withUsed(base, std::nullopt, "句子", 0);
    EXPECT_EQ(textOnly.detail("address"), "");
    EXPECT_EQ(textOnly.detail("fallback"), "句子");
}

// The first argument is the data and the second the expected start; equal sequences count as a
// match.
TEST(AddressStamps, Prefix) {
    const std::vector<std::uint8_t> cafe{0xCA, 0xFE};
    EXPECT_TRUE(prefix(std::vector<std::uint8_t>{0xCA, 0xFE, 0x01}, cafe));
    EXPECT_TRUE(prefix(cafe, cafe));
    // One byte against two: data shorter than the expected start is a mismatch, even though its
    // only byte agrees.
    EXPECT_FALSE(prefix(std::vector<std::uint8_t>{0xCA}, cafe));
    // The lengths agree and so does the first byte, but 0xFF against 0xFE in the second must fail.
    EXPECT_FALSE(prefix(std::vector<std::uint8_t>{0xCA, 0xFF}, cafe));
    // An empty expected start matches, so there is nothing to compare and the answer is true.
    EXPECT_TRUE(prefix(cafe, {}));
}

}  // namespace
}  // namespace tw::app
