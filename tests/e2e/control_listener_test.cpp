// The built node's control listener against hostile clients on raw TCP: request framing that a
// front proxy could read differently, and bodies that stop half-way, one or hundreds at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

struct Node {
    int port = freePort();
    std::unique_ptr<Process> proc;

    explicit Node(std::optional<unsigned> fileLimit = std::nullopt) {
        proc = std::make_unique<Process>(
            binPath("tidewell-reflector"),
            ProcessOptions{
                .args = {"-mode", "node", "-control-addr", "127.0.0.1:" + std::to_string(port)},
                .fileLimit = fileLimit});
        EXPECT_TRUE(proc->waitForStderr("node control listening")) << proc->stderrText();
    }
    HttpClient client() const { return HttpClient("127.0.0.1", port); }
};

// A plain blocking socket that sent a request whose body never comes; closed when dropped.
class StalledRequest {
  public:
    explicit StalledRequest(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string head =
            "POST /v1/jobs HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
            "Content-Length: 200\r\n\r\n{\"profile\":";
        sent_ = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(head.size());
    }
    ~StalledRequest() {
        if (fd_ >= 0) ::close(fd_);
    }
    StalledRequest(const StalledRequest&) = delete;
    StalledRequest& operator=(const StalledRequest&) = delete;

    bool sent() const { return sent_; }
    // True when the node closes the connection (or resets it) within `wait`.
    bool closedByNode(std::chrono::milliseconds wait = 0ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

  private:
    int fd_ = -1;
    bool sent_ = false;
};

TEST(ControlListenerE2E, ARequestFramedTwoWaysIsRefusedAndNothingAfterItRuns) {
    Node node;
    for (const std::string coding : {"gzip", "chunked, identity", "xchunked"}) {
        auto c = node.client();
        ASSERT_TRUE(c.connect());
        // Read as having no body, the GET behind it would run as a request of its own.
        ASSERT_TRUE(
            c.sendRaw("POST /v1/jobs HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: " + coding +
                      "\r\n\r\n"
                      "GET /v1/info HTTP/1.1\r\nHost: node\r\n\r\n"));
        std::string raw;
        for (int i = 0; i < 20; ++i) {
            auto more = c.readRaw(10s);
            if (!more) break;
            raw += *more;
        }
        EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << coding << ": " << raw;
        EXPECT_EQ(raw.find("\"version\""), std::string::npos) << coding << ": " << raw;
        EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos) << coding << ": " << raw;
    }
    // The node goes on serving.
    auto info = node.client().request("GET", "/v1/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
}

TEST(ControlListenerE2E, ABodyThatStopsHalfWayIsCut) {
    Node node;
    StalledRequest stalled(node.port);
    ASSERT_TRUE(stalled.sent());
    auto c = node.client();
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendRaw("POST /v1/jobs HTTP/1.1\r\nHost: node\r\nContent-Length: 50\r\n\r\n{"));
    EXPECT_TRUE(c.closedByPeer(30s));
    EXPECT_TRUE(stalled.closedByNode(10s));
}

// More stalled bodies than the node may open files: the listener keeps accepting and answers.
TEST(ControlListenerE2E, HundredsOfStalledBodiesLeaveTheNodeReachable) {
    constexpr unsigned fileLimit = 256;
    Node node(fileLimit);
    std::vector<std::unique_ptr<StalledRequest>> stalled;
    for (unsigned i = 0; i < fileLimit + 150; ++i) {
        stalled.push_back(std::make_unique<StalledRequest>(node.port));
        ASSERT_TRUE(stalled.back()->sent()) << i;
    }
    auto info = node.client().request("GET", "/v1/info", "", {}, 20s);
    ASSERT_TRUE(info) << node.proc->stderrText();
    EXPECT_EQ(info->status, 200);
    EXPECT_NE(info->body.find("\"version\""), std::string::npos);
    // Room was made by cutting the oldest, not by waiting for every body window to pass.
    EXPECT_TRUE(stalled.front()->closedByNode(10s));
    EXPECT_FALSE(stalled.back()->closedByNode());
}

}  // namespace
}  // namespace tw::e2e
