// Name lookups of the built server as its host's resolver configuration sends them: the server
// runs in a mount namespace of its own whose /etc/resolv.conf names a DNS server of the test's
// own, which never answers one name. Jobs, http probes and the center's proxy on other names
// must not wait for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "server/common/json.hpp"
#include "server/common/secret_hash.hpp"
#include "server/httpprobe/http_test_peers.hpp"
#include "tests/e2e/support/dns_peer.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using Json = server::json::Value;

Json parse(const std::string& text) {
    auto v = server::json::readFirst(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Json();
}

std::optional<HttpAnswer> post(int port, const std::string& path, const std::string& body,
                               const std::map<std::string, std::string>& headers = {}) {
    HttpClient c("127.0.0.1", port);
    return c.request("POST", path, body, headers, 30s);
}

// A DNS server on port 53 of a loopback address of its own (resolv.conf names no port) that
// answers good.test with 127.0.0.1 and never answers stall.test, and a resolv.conf naming it.
class NameLookupE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Giving a child its own /etc/resolv.conf takes root and mount namespaces.
        if (::geteuid() != 0 ||
            std::system("unshare -m --propagation private sh -c "
                        "'mount --bind /etc/resolv.conf /etc/resolv.conf' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs root and mount namespaces to give the server its own "
                            "resolv.conf";
        }
        dnsHost_ = "127.53." + std::to_string(::getpid() % 250 + 1) + ".1";
        dns_ = std::make_unique<testing::DnsPeer>(
            io_,
            testing::DnsPeer::Names{{"good.test", {boost::asio::ip::make_address("127.0.0.1")}}},
            std::set<std::string>{"stall.test"}, dnsHost_, 53);
        writeFile(dir_ + "/resolv.conf", "nameserver " + dnsHost_ + "\n");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The server with `args`, seeing the test's resolv.conf.
    std::unique_ptr<Process> startServer(std::vector<std::string> args) {
        std::vector<std::string> all = {"-m",
                                        "--propagation",
                                        "private",
                                        "/bin/sh",
                                        "-c",
                                        "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                        dir_ + "/resolv.conf",
                                        binPath("tidewell-reflector")};
        all.insert(all.end(), args.begin(), args.end());
        auto p = std::make_unique<Process>("/usr/bin/unshare", ProcessOptions{.args = all});
        EXPECT_TRUE(p->waitForStderr("control listening")) << p->stderrText();
        return p;
    }

    testing::IoThread io_;
    std::string dnsHost_;
    std::unique_ptr<testing::DnsPeer> dns_;
    std::string dir_ = makeTempDir();
};

TEST_F(NameLookupE2E, AStalledNameHoldsUpNoOtherJob) {
    testpeers::PlainServer web(
        [](const testpeers::PlainServer::Request&) { return testpeers::PlainServer::Reply{}; });
    const int control = freePort();
    auto node =
        startServer({"-mode", "node", "-control-addr", "127.0.0.1:" + std::to_string(control),
                     "-bind", "127.0.0.1", "-tcp-port", std::to_string(freePort()), "-udp-port",
                     std::to_string(freePort()), "-allow-private"});

    auto stalled = std::async(std::launch::async, [&] {
        return post(control, "/v1/jobs",
                    R"({"target":"stall.test","port":80,"profile":"tcp-connect"})");
    });
    ASSERT_TRUE(dns_->waitAsked("stall.test", 10s));

    // While the node waits for that name, a job on another name starts, and its http probe,
    // which looks the name up again, answers.
    auto created = post(control, "/v1/jobs",
                        R"({"target":"http://good.test:)" + std::to_string(web.port) +
                            R"(/","profile":"http","intervalMs":200,"durationSec":5})");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const auto cv = parse(created->body);
    EXPECT_EQ(cv["resolved"].dump(), R"([{"address":"127.0.0.1","family":"IPv4"}])");
    HttpClient s("127.0.0.1", control);
    auto head = s.openStream("/v1/jobs/" + cv["jobId"].get<std::string>() + "/stream");
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    const std::string text = s.readUntil("\"seq\":2,", 20s);
    EXPECT_NE(text.find(R"("seq":1,"status":"ok","kind":"query")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("note":"HTTP 200")"), std::string::npos) << text;
    s.close();

    // The stalled name itself ends as a name that does not resolve.
    auto gaveUp = stalled.get();
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(gaveUp->status, 400);
    EXPECT_EQ(parse(gaveUp->body)["error"], "dns");
}

TEST_F(NameLookupE2E, TheCentersProxyIsNotHeldByAStalledNodeName) {
    // A real node on loopback; the center knows it as good.test, and a second node by a name
    // that never resolves.
    const int nodePort = freePort();
    auto node =
        startServer({"-mode", "node", "-control-addr", "127.0.0.1:" + std::to_string(nodePort),
                     "-allow-private", "-node-token", "node-token"});
    const std::string center = makeTempDir();
    writeFile(center + "/groups.json", R"({"groups":[{"id":"ops","name":"ops"}]})");
    writeFile(center + "/tokens.json",
              R"({"tokens":[{"id":"1","group":"ops","account":"alice","tokenHash":")" +
                  server::hashSecret("api-alice") + R"("}]})");
    std::filesystem::create_directory(center + "/servers");
    const std::string common = R"(,"confidential":true,"groups":["ops"],"nodeToken":"node-token"})";
    writeFile(center + "/servers/stall.json",
              R"({"id":"stall","name":"Stall","controlUrl":"http://stall.test:9")" + common);
    writeFile(center + "/servers/good.json",
              R"({"id":"good","name":"Good","controlUrl":"http://good.test:)" +
                  std::to_string(nodePort) + "\"" + common);
    const int centerPort = freePort();
    auto c = startServer({"-mode", "center", "-center-dir", center, "-control-addr",
                          "127.0.0.1:" + std::to_string(centerPort)});

    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer api-alice"}};
    const std::string job = R"({"target":"127.0.0.1","port":)" + std::to_string(nodePort) +
                            R"(,"profile":"tcp-connect","durationSec":2})";
    auto stalled = std::async(std::launch::async, [&] {
        return post(centerPort, "/v1/center/servers/stall/jobs", job, auth);
    });
    ASSERT_TRUE(dns_->waitAsked("stall.test", 10s));

    auto created = post(centerPort, "/v1/center/servers/good/jobs", job, auth);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;
    // The good node's answer came back while the center still waited for the other name: it
    // did not queue behind that lookup.
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);

    auto gaveUp = stalled.get();
    ASSERT_TRUE(gaveUp) << c->stderrText();
    EXPECT_EQ(gaveUp->status, 502);
    std::error_code ignored;
    std::filesystem::remove_all(center, ignored);
}

}  // namespace
}  // namespace tw::e2e
