// Test certificates through the openssl program.
#include "tests/e2e/support/certificates.hpp"

#include <vector>

#include "tests/e2e/support/process.hpp"

namespace tw::e2e {

namespace {

using namespace std::chrono_literals;

// Runs inside dir, so the plain file names in the arguments are read and written there. An empty
// result means success.
std::string openssl(const std::vector<std::string>& args, const std::string& dir) {
    Process p("/usr/bin/openssl", ProcessOptions{.args = args, .workDir = dir});
    const auto status = p.wait(30s);
    if (status == 0) return "";
    return "openssl " + args.front() + " failed: " + p.stderrText();
}

}  // namespace

std::string makeTestCertificates(const std::string& dir) {
    // Clients match the host against these names, and signing a request does not copy extensions
    // from it by default, so they are supplied by file.
    writeFile(dir + "/san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // The order is fixed: the last step signs node.csr with ca.key and ca.crt from the first two.
    // -nodes leaves the keys unencrypted, so openssl asks for no passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Tidewell Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         "node.key", "-out", "node.csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", "node.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "node.crt", "-days", "2", "-extfile", "san.cnf"},
    };
    for (const auto& step : steps) {
        if (auto error = openssl(step, dir); !error.empty()) return error;
    }
    return "";
}

}  // namespace tw::e2e
