// The center client against the built center in front of an open node and a confidential node
// over HTTPS: login, catalog, runs straight to the open node with its credential and through the
// center's proxy to the confidential one; the center's refusals; and a scripted peer for the
// answers a real center never gives.
#include "app/center/center_client.hpp"

#include <gtest/gtest.h>

#include "app/probe/probe_errors.hpp"
#include "app/probe/remote_probe.hpp"
#include "app/testing/await.hpp"
#include "app/testing/scripted_peer.hpp"
#include "app/testing/server_peers.hpp"

namespace tw::app {
namespace {

using testing::CenterPeer;
using testing::PeerRequest;
using testing::ScriptedPeer;
using testing::settle;

// Tests the center client in two settings. The fixture starts an open node, a confidential node
// and a center that lists both, then follows a session from login through catalog and merge to
// probe runs, and also provokes refusals. The plain tests use a scripted peer to return chosen
// statuses and bodies, and check both the resulting message and the request that was sent. Address
// and transport failures are covered last. This sentence is shared by the checks for a 401 answer.
const std::string refusedToken = "中心口令不正确，或账号密码不对";

// An open node that trusts the center's credentials, a confidential node over HTTPS with its
// own token, and a center listing both.
class CenterClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a test never starts with
        // peers that were not created.
        ASSERT_EQ(certs_.error, "");
        // The key and the server id given here match what the center is given below; the center's
        // credential for this node depends on that agreement.
        open_ = std::make_unique<testing::NodePeer>(testing::NodeOptions{
            .args = {"-center-key", "client-test-key", "-server-id", "open-a"}});
        secret_ = std::make_unique<testing::NodePeer>(
            testing::NodeOptions{.token = "node-b-token", .tls = &certs_.files});
        // The groups decide who sees what: alice in ops may use both servers, while bob in lab may
        // use only secret-b.
        center_ = std::make_unique<CenterPeer>(
            std::vector<std::string>{"ops", "lab"},
            std::vector<CenterPeer::Account>{{"alice", "ops", "api-alice", "pw-alice"},
                                             {"bob", "lab", "api-bob", ""}},
            std::vector<CenterPeer::Server>{
                {"open-a", "Open A", false, open_->url(), {"ops"}, ""},
                {"secret-b", "Secret B", true, secret_->url(), {"ops", "lab"}, "node-b-token"}},
            "client-test-key", certs_.files.caFile());
    }

    // Runs a job and returns its error message ("" for a run that ended normally).
    std::string run(const std::string& address, const std::string& jobsPath,
                    const std::string& token, size_t* samples = nullptr) {
        RemoteProbe probe;
        size_t count = 0;
        // The job comes from the open node whichever address is probed, so a run through the
        // center differs from a direct one only in address, path and token.
        auto done = settle(probe.run(
            address, open_->connectJob(1), [] { return false; }, jobsPath, token, {},
            [&](const ProbeSample& s) { count += s.status == "ok"; }));
        // Written on failure as well, so a caller's earlier count does not linger.
        if (samples) *samples = count;
        return done.messageOf<RemoteException>();
    }

    // Members are destroyed in reverse order, so the certificates declared first outlive the
    // peers; the confidential node was given a pointer to these files.
    testing::CertificateSet certs_;
    std::unique_ptr<testing::NodePeer> open_, secret_;
    std::unique_ptr<CenterPeer> center_;
};

TEST_F(CenterClient, LoginCatalogAndRunsStraightAndThroughTheCenter) {
    // The spaces around the account must be trimmed for this login to succeed.
    const auto login = settle(loginCenter("  alice ", center_->url(), "pw-alice"));
    ASSERT_TRUE(login.value) << login.messageOf<MessageError>();
    const std::string session = *login.value;
    EXPECT_FALSE(session.empty());

    // The extra path must not end up in the request; the client replaces it with its own catalog
    // path.
    const auto catalog = settle(fetchCatalog(center_->url() + "/some/path", session));
    ASSERT_TRUE(catalog.value) << catalog.messageOf<MessageError>();
    ASSERT_EQ(catalog.value->servers.size(), 2u);
    const CatalogServer& open = catalog.value->servers[0];
    EXPECT_EQ(open.id, "open-a");
    EXPECT_EQ(open.name, "Open A");
    EXPECT_EQ(open.controlUrl, open_->url());
    EXPECT_FALSE(open.credential.empty());
    // Comparing the whole record shows that neither address nor credential of the confidential
    // node reaches the client.
    EXPECT_EQ(catalog.value->servers[1], (CatalogServer{"secret-b", "Secret B", true, "", ""}));

    const CenterLink link{"c1", center_->url(), "alice"};
    RemoteNode hand;
    hand.id = "hand";
    int made = 0;
    const auto merged = mergeCenterCatalog(*catalog.value, {hand}, link,
                                           [&] { return "n" + std::to_string(++made); });
    // The hand-made node comes first, followed by the two servers in catalog order, which is what
    // the indices below rely on.
    ASSERT_EQ(merged.nodes.size(), 3u);
    const RemoteNode& openNode = merged.nodes[1];
    const RemoteNode& secretNode = merged.nodes[2];

    // The open node with its credential as token, straight.
    size_t samples = 0;
    // The token is looked up by node id, not server id, because that is how the merge keys it.
    EXPECT_EQ(run(openNode.baseUrl, "/v1/jobs", merged.tokens.at(openNode.id), &samples), "");
    EXPECT_GE(samples, 3u);
    // The confidential one through the center, with the center's token.
    EXPECT_EQ(
        run(link.url, "/v1/center/servers/" + secretNode.serverId + "/jobs", session, &samples),
        "");
    EXPECT_GE(samples, 3u);
    // The center's own refusal reaches the user unchanged.
    EXPECT_EQ(run(link.url, "/v1/center/servers/open-a/jobs", "api-bob"),
              "这个口令不能使用该服务器");
    // The wording differs from refusedToken because this request goes through RemoteProbe; the
    // client's own sentence for a 401 is applied only in send.
    EXPECT_EQ(run(link.url, "/v1/center/servers/secret-b/jobs", "wrong"), "节点口令不正确或未提供");
}

TEST_F(CenterClient, RefusalsOfTheCenter) {
    EXPECT_EQ(
        settle(loginCenter("alice", center_->url(), "wrong")).messageOf<CenterClientException>(),
        refusedToken);
    // Account names are case-sensitive: the password is right, but Alice is not alice.
    EXPECT_EQ(
        settle(loginCenter("Alice", center_->url(), "pw-alice")).messageOf<CenterClientException>(),
        refusedToken);
    EXPECT_EQ(settle(fetchCatalog(center_->url(), "nope")).messageOf<CenterClientException>(),
              refusedToken);
    // An empty token is refused in the same words as an unknown one.
    EXPECT_EQ(settle(fetchCatalog(center_->url(), "")).messageOf<CenterClientException>(),
              refusedToken);
    // An API token works as it is.
    const auto bob = settle(fetchCatalog(center_->url(), "api-bob"));
    ASSERT_TRUE(bob.value) << bob.messageOf<MessageError>();
    // Only secret-b lists bob's group lab, so open-a is left out of his catalog.
    EXPECT_EQ(bob.value->servers.size(), 1u);

    // A broken directory: the center's message is shown, and runs through it end honestly.
    e2e::writeFile(center_->dir() + "/groups.json", "{");
    EXPECT_EQ(
        settle(loginCenter("alice", center_->url(), "pw-alice")).messageOf<CenterClientException>(),
        "中心配置无法读取");
    EXPECT_EQ(settle(fetchCatalog(center_->url(), "api-alice")).messageOf<CenterClientException>(),
              "中心配置无法读取");
    // Through RemoteProbe the same failure shows the status number and not the center's sentence.
    EXPECT_EQ(run(center_->url(), "/v1/center/servers/secret-b/jobs", "api-alice"),
              "节点没有接受探测（500）");
}

TEST(CenterClientAnswers, LoginAndCatalogMessages) {
    struct Case {
        const char* what;
        bool login;
        int status;
        QByteArray body;
        std::string message;  // "" for success
    };
    // The rows cover each branch of send that depends on the answer, plus the token check in
    // loginCenter. Refusals come with and without a usable message, to show both the center's text
    // and the fallback.
    const Case cases[] = {
        {"login answer", true, 200, R"({"account":"a","token":"t-1"})", ""},
        {"login without token", true, 200, R"({"account":"a"})", "中心没有返回口令"},
        {"login with empty token", true, 200, R"({"token":""})", "中心没有返回口令"},
        {"login with a number", true, 200, R"({"token":5})", "中心没有返回口令"},
        {"catalog answer", false, 200, R"({"servers":[]})", ""},
        {"redirect", false, 302, "", "中心地址发生了跳转。请填写最终的 HTTPS 地址"},
        {"redirect at login", true, 307, "", "中心地址发生了跳转。请填写最终的 HTTPS 地址"},
        {"401", false, 401, R"({"error":"unauthorized","message":"中心口令不正确或未提供"})",
         refusedToken},
        {"500 with message", false, 500, R"({"error":"config","message":"中心配置无法读取"})",
         "中心配置无法读取"},
        {"500 without message", false, 500, "oops", "中心拒绝了这次请求"},
        {"404 without message", true, 404, "{}", "中心拒绝了这次请求"},
        {"403 with message", false, 403, R"({"message":"不许"})", "不许"},
        {"not an object", false, 200, "[]", "中心返回的内容无效"},
        {"not JSON", true, 200, "<html>", "中心返回的内容无效"},
        {"201 is success too", true, 201, R"({"token":"t-2"})", ""},
    };
    for (const auto& c : cases) {
        ScriptedPeer center([&](const PeerRequest&, QTcpSocket& s) {
            // Only 3xx answers carry a Location, for example 302 / 100 == 3. Nothing useful waits
            // at the target, so a client that followed it would report something other than the
            // redirect message.
            testing::writeAnswer(s, c.status, c.body, "application/json",
                                 c.status / 100 == 3 ? "Location: http://127.0.0.1:1/\r\n" : "");
        });
        // The base path is there to be dropped: the path checks below expect the plain endpoint.
        const std::string url = center.url() + "/base/";
        std::string message;
        if (c.login) {
            // The account has a space and a tab to trim, while the password's spaces must survive;
            // the body check below shows both.
            const auto done = settle(loginCenter(" alice\t", url, " pw "));
            message = done.messageOf<CenterClientException>();
            if (c.message.empty()) {
                // On success the returned token must equal the one in the scripted body; a failed
                // login falls back to an empty string and mismatches.
                EXPECT_EQ(done.value.value_or(""), Json::parse(c.body)["token"].get<std::string>())
                    << c.what;
            }
        } else {
            message = settle(fetchCatalog(url, "tok")).messageOf<CenterClientException>();
        }
        EXPECT_EQ(message, c.message) << c.what;

        // Exactly one request means nothing was retried, and it makes the index below valid.
        ASSERT_EQ(center.requests().size(), 1u) << c.what;
        const PeerRequest& r = center.requests()[0];
        if (c.login) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, "/v1/center/login");
            // Login passes an empty token to send, so no authorization header may appear.
            EXPECT_FALSE(r.has("authorization"));
            EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
            EXPECT_EQ(r.body, R"({"account":"alice","password":" pw "})");
        } else {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.path, "/v1/center/catalog");
            EXPECT_EQ(r.header("authorization"), "Bearer tok");
            EXPECT_TRUE(r.body.isEmpty());
        }
    }
}

TEST(CenterClientAnswers, AddressesAndTransportFailures) {
    ScriptedPeer center([](const PeerRequest&, QTcpSocket& s) {
        testing::writeAnswer(s, 200, R"({"servers":[]})");
    });
    // Without a token the header is left out entirely.
    EXPECT_FALSE(settle(fetchCatalog(center.url(), "")).error);
    ASSERT_EQ(center.requests().size(), 1u);
    EXPECT_FALSE(center.requests()[0].has("authorization"));

    const std::string badUrl = "中心地址需要是 http 或 https，且不能把口令写在地址里";
    // The last address points at the live peer and is wrong only because it contains a user name
    // and password, so a request that slipped through would be counted.
    for (const std::string& url : std::vector<std::string>{
             "", "ftp://127.0.0.1", "http://a:b@127.0.0.1:" + std::to_string(center.port())}) {
        EXPECT_EQ(settle(fetchCatalog(url, "t")).messageOf<CenterClientException>(), badUrl);
        EXPECT_EQ(settle(loginCenter("a", url, "p")).messageOf<CenterClientException>(), badUrl);
    }
    // Still the single request from the start of the test: the bad addresses were refused before
    // any connection.
    EXPECT_EQ(center.requests().size(), 1u);

    // With nobody listening on this port, the attempt ends as a socket failure.
    const std::string nothing = "http://127.0.0.1:" + std::to_string(e2e::freePort());
    EXPECT_EQ(settle(fetchCatalog(nothing, "t")).messageOf<CenterClientException>(),
              "连不上中心。请检查地址和防火墙");

    // HTTPS to a certificate nobody here trusts.
    testing::CertificateSet certs;
    ASSERT_EQ(certs.error, "");
    // The center in the fixture is handed the CA file, but this client is not, so the handshake
    // fails.
    testing::NodePeer tls({.tls = &certs.files});
    EXPECT_EQ(settle(fetchCatalog(tls.url(), "t")).messageOf<CenterClientException>(),
              "TLS 握手失败。请改用正确的 HTTPS 地址");
}

}  // namespace
}  // namespace tw::app
