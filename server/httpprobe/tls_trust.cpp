// Process-wide caches of trusted roots for OpenSSL and GnuTLS.
#include "server/httpprobe/tls_trust.hpp"

#include <curl/curl.h>

#include <map>
#include <mutex>

namespace tw::server {

namespace {

// Loads trusted roots once per PEM path and keeps them for the life of the process, with the empty
// path standing for the system's roots. opensslTrustStore and gnutlsCredentials both look in their
// cache under one mutex, load on a miss and store only a successful result, so a failed load is
// tried again on the next call. The caches own what they return, so callers must not free it.
struct SystemPaths {
    std::string file;
    std::string dir;
};

// Where libcurl itself would look, so the probe trusts what curl on this machine trusts.
const SystemPaths& systemPaths() {
    // The initialiser runs once, even with concurrent callers. If libcurl gives no handle, both
    // paths stay empty and opensslTrustStore falls back to OpenSSL's defaults.
    static const SystemPaths paths = [] {
        SystemPaths p;
        if (CURL* h = curl_easy_init()) {
            char* file = nullptr;
            char* dir = nullptr;
            curl_easy_getinfo(h, CURLINFO_CAINFO, &file);
            curl_easy_getinfo(h, CURLINFO_CAPATH, &dir);
            if (file) p.file = file;
            if (dir) p.dir = dir;
            curl_easy_cleanup(h);
        }
        return p;
    }();
    return paths;
}

// Held during loading as well, so simultaneous first requests for the same roots parse them once.
std::mutex cacheMutex;

}  // namespace

core::Result<X509_STORE*> opensslTrustStore(const std::string& roots) {
    // Never destroyed: the stores live as long as the process and stay reachable to the end.
    static auto& stores = *new std::map<std::string, X509_STORE*>;
    std::lock_guard lock(cacheMutex);
    // The key is the path alone: a PEM file changed after its first load is not read again.
    if (auto it = stores.find(roots); it != stores.end()) return it->second;
    X509_STORE* store = X509_STORE_new();
    if (!store) return core::Error("tls: no certificate store");
    bool ok = true;
    if (roots.empty()) {
        const SystemPaths& sys = systemPaths();
        bool any = false;
        // Either location is enough, so a failed directory does not undo a loaded file.
        if (!sys.file.empty()) any |= X509_STORE_load_file(store, sys.file.c_str()) == 1;
        if (!sys.dir.empty()) any |= X509_STORE_load_path(store, sys.dir.c_str()) == 1;
        if (!any) any = X509_STORE_set_default_paths(store) == 1;
        ok = any;
    } else {
        ok = X509_STORE_load_file(store, roots.c_str()) == 1;
    }
    if (!ok) {
        X509_STORE_free(store);
        return core::Error("tls: cannot load trusted roots" +
                           (roots.empty() ? "" : " from " + roots));
    }
    stores.emplace(roots, store);
    return store;
}

core::Result<gnutls_certificate_credentials_t> gnutlsCredentials(const std::string& roots,
                                                                 bool verify) {
    static auto& creds = *new std::map<std::string, gnutls_certificate_credentials_t>;
    static gnutls_certificate_credentials_t trustNothing = nullptr;
    std::lock_guard lock(cacheMutex);
    if (!verify) {
        // Allocated on first use and shared whatever roots says, since no roots are loaded into
        // it.
        if (!trustNothing && gnutls_certificate_allocate_credentials(&trustNothing) != 0) {
            trustNothing = nullptr;
            return core::Error("tls: no credentials");
        }
        return trustNothing;
    }
    if (auto it = creds.find(roots); it != creds.end()) return it->second;
    gnutls_certificate_credentials_t c = nullptr;
    if (gnutls_certificate_allocate_credentials(&c) != 0) return core::Error("tls: no credentials");
    const int loaded = roots.empty() ? gnutls_certificate_set_x509_system_trust(c)
                                     : gnutls_certificate_set_x509_trust_file(c, roots.c_str(),
                                                                              GNUTLS_X509_FMT_PEM);
    // GnuTLS returns the number of certificates loaded or a negative error code. Zero fails too,
    // as an empty set could verify no server.
    if (loaded <= 0) {
        gnutls_certificate_free_credentials(c);
        return core::Error(std::string("tls: cannot load trusted roots: ") +
                           (loaded < 0 ? gnutls_strerror(loaded) : "none found"));
    }
    creds.emplace(roots, c);
    return c;
}

}  // namespace tw::server
