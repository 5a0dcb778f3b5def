// Trusted roots for the HTTP probe's TLS, parsed once per process and shared by every request,
// so that a probe's TLS time is the handshake and not the parsing of the system's CA bundle.
#pragma once

#include <gnutls/gnutls.h>
#include <openssl/x509.h>

#include <string>

#include "core/result.hpp"

namespace tw::server {

// The certificate store for OpenSSL (libcurl's TLS): the roots in the PEM file `roots`, or the
// system's (libcurl's default bundle and directory) when it is empty. Never freed.
core::Result<X509_STORE*> opensslTrustStore(const std::string& roots);

// The same roots as GnuTLS credentials (the QUIC client's TLS); with `verify` false, credentials
// that trust nothing, for connections whose certificate is not checked. Never freed.
core::Result<gnutls_certificate_credentials_t> gnutlsCredentials(const std::string& roots,
                                                                 bool verify = true);

}  // namespace tw::server
