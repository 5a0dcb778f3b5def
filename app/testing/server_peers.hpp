// The built server as the application's clients meet it, started by a test: a probe node
// (public, or private with a token, plain or over HTTPS), and a center with its directory in
// front of nodes. Every process is stopped when its handle goes.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/probe/remote_probe.hpp"
#include "tests/e2e/support/certificates.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::app::testing {

struct NodeOptions {
    std::string token;                           // "" for a public node
    const e2e::TestCertificates* tls = nullptr;  // serve HTTPS with this certificate
    bool allowPrivate = true;                    // loopback targets allowed
    std::vector<std::string> args;               // more options
};

class NodePeer {
  public:
    explicit NodePeer(NodeOptions options = {});
    ~NodePeer();

    int port() const { return port_; }
    // The control address as a user types it ("localhost" for HTTPS, the certificate's name).
    std::string url() const;
    e2e::Process& process() { return *process_; }
    // A tcp-connect job against the node's own control port.
    ProbeBody connectJob(int durationSec = 2) const;

  private:
    int port_;
    bool tls_ = false;
    std::unique_ptr<e2e::Process> process_;
};

// Certificates made for one test in a temporary directory.
struct CertificateSet {
    e2e::TestCertificates files{e2e::makeTempDir()};
    std::string error = e2e::makeTestCertificates(files.dir);
    ~CertificateSet();
};

// Adds a certificate authority to the application's default TLS trust while it lives, the way
// a Qt program takes a private CA; the trust is restored afterwards.
class TrustedAuthority {
  public:
    explicit TrustedAuthority(const std::string& caFile);
    ~TrustedAuthority();

  private:
    QList<QSslCertificate> previous_;
};

// A center process reading a directory the test writes.
class CenterPeer {
  public:
    struct Account {
        std::string account;
        std::string group;
        std::string apiToken;
        std::string password;  // "" for an API token only
    };
    struct Server {
        std::string id;
        std::string name;
        bool confidential = false;
        std::string controlUrl;
        std::vector<std::string> groups;
        std::string nodeToken;
    };

    // `caFile`, when given, is trusted by the center for its HTTPS nodes.
    CenterPeer(const std::vector<std::string>& groups, const std::vector<Account>& accounts,
               const std::vector<Server>& servers, const std::string& key,
               const std::string& caFile = "");
    ~CenterPeer();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }
    void writeServer(const Server& server);

  private:
    std::string dir_;
    int port_;
    std::unique_ptr<e2e::Process> process_;
};

}  // namespace tw::app::testing
