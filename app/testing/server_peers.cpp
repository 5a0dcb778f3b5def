// Real server processes for the application's client tests.
#include "app/testing/server_peers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <filesystem>

#include "app/models/json.hpp"

namespace tw::app::testing {

namespace {

using namespace std::chrono_literals;

std::string hashSecret(const std::string& secret) {
    return "sha256:" +
           QCryptographicHash::hash(QByteArray::fromStdString(secret), QCryptographicHash::Sha256)
               .toHex()
               .toStdString();
}

std::unique_ptr<e2e::Process> startServer(std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
    auto p = std::make_unique<e2e::Process>(
        e2e::binPath("tidewell-reflector"),
        e2e::ProcessOptions{.args = std::move(args), .env = std::move(env)});
    EXPECT_TRUE(p->waitForStderr("control listening")) << p->stderrText();
    return p;
}

void stopServer(std::unique_ptr<e2e::Process>& p) {
    if (!p) return;
    p->signal(SIGTERM);
    p->wait(10s);
}

}  // namespace

NodePeer::NodePeer(NodeOptions o) : port_(e2e::freePort()), tls_(o.tls != nullptr) {
    std::vector<std::string> args = {"-mode", "node", "-control-addr",
                                     "127.0.0.1:" + std::to_string(port_)};
    if (o.allowPrivate) args.push_back("-allow-private");
    if (!o.token.empty()) args.insert(args.end(), {"-node-token", o.token});
    if (o.tls) {
        args.insert(args.end(), {"-tls-cert", o.tls->certFile(), "-tls-key", o.tls->keyFile()});
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    process_ = startServer(std::move(args));
}

NodePeer::~NodePeer() {
    stopServer(process_);
}

std::string NodePeer::url() const {
    return tls_ ? "https://localhost:" + std::to_string(port_)
                : "http://127.0.0.1:" + std::to_string(port_);
}

ProbeBody NodePeer::connectJob(int durationSec) const {
    ProbeBody body;
    body.target = "127.0.0.1";
    body.port = port_;
    body.profile = "tcp-connect";
    body.intervalMs = 200;
    body.timeoutMs = 1000;
    body.durationSec = durationSec;
    body.packetSize = 64;
    return body;
}

CertificateSet::~CertificateSet() {
    std::error_code ignored;
    std::filesystem::remove_all(files.dir, ignored);
}

TrustedAuthority::TrustedAuthority(const std::string& caFile) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    previous_ = config.caCertificates();
    const auto added = QSslCertificate::fromPath(QString::fromStdString(caFile));
    EXPECT_EQ(added.size(), 1) << caFile;
    config.addCaCertificates(added);
    QSslConfiguration::setDefaultConfiguration(config);
}

TrustedAuthority::~TrustedAuthority() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(previous_);
    QSslConfiguration::setDefaultConfiguration(config);
}

CenterPeer::CenterPeer(const std::vector<std::string>& groups, const std::vector<Account>& accounts,
                       const std::vector<Server>& servers, const std::string& key,
                       const std::string& caFile)
    : dir_(e2e::makeTempDir()), port_(e2e::freePort()) {
    Json g = Json::object();
    g["groups"] = Json::array();
    for (const auto& id : groups) g["groups"].push_back({{"id", id}, {"name", id}});
    e2e::writeFile(dir_ + "/groups.json", g.dump());

    Json t = Json::object();
    t["tokens"] = Json::array();
    int n = 0;
    for (const auto& a : accounts) {
        Json entry = {{"id", std::to_string(++n)},
                      {"group", a.group},
                      {"account", a.account},
                      {"tokenHash", hashSecret(a.apiToken)}};
        if (!a.password.empty()) entry["passwordHash"] = hashSecret(a.password);
        t["tokens"].push_back(entry);
    }
    e2e::writeFile(dir_ + "/tokens.json", t.dump());
    std::filesystem::create_directory(dir_ + "/servers");
    for (const auto& s : servers) writeServer(s);
    if (!key.empty()) e2e::writeFile(dir_ + "/center.key", key + "\n");

    std::map<std::string, std::string> env;
    if (!caFile.empty()) env["SSL_CERT_FILE"] = caFile;
    process_ = startServer({"-mode", "center", "-center-dir", dir_, "-control-addr",
                            "127.0.0.1:" + std::to_string(port_)},
                           env);
}

CenterPeer::~CenterPeer() {
    stopServer(process_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void CenterPeer::writeServer(const Server& s) {
    Json j = {{"id", s.id},
              {"name", s.name},
              {"confidential", s.confidential},
              {"controlUrl", s.controlUrl},
              {"groups", s.groups}};
    if (!s.nodeToken.empty()) j["nodeToken"] = s.nodeToken;
    e2e::writeFile(dir_ + "/servers/" + s.id + ".json", j.dump());
}

}  // namespace tw::app::testing
