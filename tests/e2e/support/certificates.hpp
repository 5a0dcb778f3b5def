// Certificates made at test time: a private certificate authority and a server certificate for
// localhost and 127.0.0.1 signed by it, as a user with a private CA would have them.
#pragma once

#include <string>

namespace tw::e2e {

struct TestCertificates {
    std::string dir;
    std::string caFile() const { return dir + "/ca.crt"; }
    std::string certFile() const { return dir + "/node.crt"; }
    std::string keyFile() const { return dir + "/node.key"; }
};

// Writes the authority and the server certificate into `dir` with the openssl program. Returns
// an empty text on success, else what openssl said.
std::string makeTestCertificates(const std::string& dir);

}  // namespace tw::e2e
