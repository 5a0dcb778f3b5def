// Loopback control addresses, compact durations, the node of each mode and the exposure
// warnings with their exact texts.
#include "server/control/control_startup.hpp"

#include <gtest/gtest.h>

#include "tests/e2e/support/asio_peers.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;

TEST(ControlStartup, LoopbackHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:8443", true},  {"127.9.8.7:1", true},
        {"[::1]:8443", true},      {"[::ffff:127.0.0.1]:80", true},
        {"localhost:8443", false}, {"0.0.0.0:8443", false},
        {":8443", false},          {"[::]:8443", false},
        {"10.0.0.1:8443", false},  {"127.0.0.1", false},
        {"::1:8443", false},       {"[::1]", false},
    };
    for (const auto& [addr, want] : cases) EXPECT_EQ(loopbackHost(addr), want) << addr;
}

// The split works on form alone: an empty host or port is accepted and brackets are dropped from
// the host. More than one colon without brackets is refused because the port can't be told apart,
// as is a bracket that isn't closed or has no colon after it.
TEST(ControlStartup, SplitHostPort) {
    struct Case {
        std::string addr;
        bool ok;
        // Left empty in the refused rows, where they aren't compared.
        std::string host, port;
    };
    for (const auto& c : std::vector<Case>{
             {"127.0.0.1:8443", true, "127.0.0.1", "8443"},
             {"[::1]:80", true, "::1", "80"},
             {":8443", true, "", "8443"},
             {"host:", true, "host", ""},
             {"host", false, "", ""},
             {"::1:80", false, "", ""},
             {"[::1]80", false, "", ""},
             {"[::1", false, "", ""},
         }) {
        auto r = splitHostPort(c.addr);
        ASSERT_EQ(r.ok(), c.ok) << c.addr;
        // A refused address has no pair to look at, so the result is read only after this check.
        if (r.ok()) {
            EXPECT_EQ(r->first, c.host) << c.addr;
            EXPECT_EQ(r->second, c.port) << c.addr;
        }
    }
}

TEST(ControlStartup, DurationText) {
    // 3723500 ms is 3600 s, 120 s and 3.5 s, so "1h2m3.5s". 120 s and 3600 s show that zero parts
    // after the largest unit are kept, and -200 ms that the sign goes in front.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {0ns, "0s"},    {120s, "2m0s"},    {200ms, "200ms"},        {1500ms, "1.5s"},
        {90s, "1m30s"}, {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"}, {1500us, "1.5ms"},
        {2us, "2µs"},   {999ns, "999ns"},  {-200ms, "-200ms"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want) << d.count();
}

TEST(ControlStartup, NodeOfEachMode) {
    tw::testing::IoThread io;
    Config cfg;
    cfg.NodeToken = "t";
    cfg.CenterKey = "k";
    // Blanks before and a blank and a tab after, so the comparison with "edge-1" below shows that
    // both ends are trimmed.
    cfg.ServerID = "  edge-1 \t";
    // A key, token and identifier are set here too, so it is the mode alone that leads to null.
    for (const char* mode : {"reflector", "center", "helper"}) {
        cfg.Mode = mode;
        EXPECT_EQ(startNode(io.ctx.get_executor(), cfg, {}), nullptr) << mode;
    }
    for (const char* mode : {"node", "both"}) {
        cfg.Mode = mode;
        auto node = startNode(io.ctx.get_executor(), cfg, {});
        ASSERT_NE(node, nullptr) << mode;
        EXPECT_EQ(node->ServerID, "edge-1");
        EXPECT_EQ(node->CenterKey, "k");
        EXPECT_EQ(node->Token, "t");
        // The configuration sets no limits, so these values come from the fixed ones that
        // startNode passes.
        EXPECT_EQ(node->Limits.MaxJobs, 4);
        EXPECT_EQ(node->Limits.MaxPacket, 1400);
    }
}

TEST(ControlStartup, ExposureWarnings) {
    tw::testing::IoThread io;
    // An empty token and no center key make a node public. The next two each have one of them, and
    // either is enough to make the node private.
    auto publicNode = newNode(io.ctx.get_executor(), "", false, {});
    auto tokenNode = newNode(io.ctx.get_executor(), "tok", false, {});
    auto keyNode = newNode(io.ctx.get_executor(), "", false, {});
    keyNode->CenterKey = "k";

    // The figures are part of the expected text, so changing the default limits means changing
    // this line as well. "localhost" gets the full warning because it is a name and not a loopback
    // literal.
    const std::string publicLine =
        "WARNING: this node is PUBLIC. Anyone who can reach localhost:8443 can start bounded "
        "probes. Set TW_NODE_TOKEN or -node-token to require a control token. Caps stay on: "
        "jobs=4 duration=2m0s interval>=200ms probes/s=20 bandwidth=262144B/s";
    const std::string privateLine =
        "node is private; a control token is required and is not logged";
    const std::string loopLine =
        "node is public and bound to loopback; no control token is required";
    const std::string centerLine =
        "center API is on the control port; use HTTPS before exposing it";
    const std::string privTargets =
        "private and loopback targets are allowed; metadata addresses stay blocked";

    struct Case {
        std::string addr;
        // Not owned; the nodes made above outlive the table. Null stands for a server without a
        // node.
        const Node* node;
        bool center, allowPrivate;
        std::vector<std::string> want;
    };
    // The first two rows differ in the address alone, and that decides between the warning and the
    // loopback line. The row with a null node still gets the center line, since the later lines
    // don't depend on the node.
    const std::vector<Case> cases = {
        {"localhost:8443", publicNode.get(), false, false, {publicLine}},
        {"127.0.0.1:8443", publicNode.get(), false, false, {loopLine}},
        {"0.0.0.0:8443", tokenNode.get(), false, false, {privateLine}},
        {"0.0.0.0:8443", keyNode.get(), true, true, {privateLine, centerLine, privTargets}},
        {"0.0.0.0:8443", nullptr, true, false, {centerLine}},
        {"[::1]:8443", publicNode.get(), true, true, {loopLine, centerLine, privTargets}},
    };
    for (const auto& c : cases) {
        // Compares the whole list, so an extra line or a different order fails as well.
        EXPECT_EQ(exposureWarnings(c.addr, c.node, c.center, c.allowPrivate), c.want) << c.addr;
    }
}

}  // namespace
}  // namespace tw::server
