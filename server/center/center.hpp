// The center: group members log in or present an API token, list the nodes their group may use
// (with short-lived credentials for the open ones), and reach any of those nodes through the
// center's proxy. Only login sessions and counts of failed logins live in memory; the directory
// is re-read per request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "server/center/directory.hpp"
#include "server/center/directory_cache.hpp"
#include "server/center/login_throttle.hpp"
#include "server/center/node_client.hpp"
#include "server/control/http_sink.hpp"
#include "server/control/router.hpp"

namespace tw::server {

inline constexpr std::chrono::hours centerSessionTTL{12};
inline constexpr std::chrono::minutes centerCredTTL{15};

inline constexpr core::ErrorKind errNoCaller{"no center caller"};
inline constexpr core::ErrorKind errCenterConfig{"center config"};

struct centerSession {
    std::string group;
    std::string account;
    std::chrono::system_clock::time_point exp;
};

// One catalog entry; the last three fields are empty for confidential servers and then left
// out of the answer.
struct catalogServer {
    std::string ID;
    std::string Name;
    bool Confidential = false;
    std::string ControlURL;
    std::string Credential;
    std::string CredentialExpiresAt;
};

// The presented token of an "Authorization: Bearer" header, or empty.
std::string bearer(std::string_view authorization);

// RFC 3339 in UTC with whole seconds and the "Z" zone.
std::string rfc3339Seconds(std::chrono::system_clock::time_point t);

class Center {
  public:
    using Clock = std::chrono::system_clock;

    // The key is trimmed; a blank key means none.
    Center(std::string dir, std::string_view key);
    Center(const Center&) = delete;
    Center& operator=(const Center&) = delete;

    const std::string Dir;
    const std::string Key;

    // The directory, read and checked; kept between requests only while nothing under it has
    // changed since (see DirectoryCache).
    using Directory = std::shared_ptr<const CenterDirectory>;
    core::Result<Directory> load() const;
    // The directory as one request sees it: taken on first use, then the same until the request
    // is answered, so that a request is checked against one version of the files, not one for
    // the caller and another for the server.
    using RequestDirectory = std::optional<core::Result<Directory>>;
    const core::Result<Directory>& load(RequestDirectory& dir) const;

    // Serves every path under "/v1/center/".
    awaitable<void> serve(HttpRequest& req, HttpSink& sink);
    // serve() as a handler; the center must outlive the listener.
    HttpHandler handler();

    struct Caller {
        std::string group;
        std::string account;
    };
    // The caller behind the request's bearer token: a live session or an API token. Fails
    // with errNoCaller, or with errCenterConfig when the directory cannot be read.
    core::Result<Caller> who(const HttpRequest& req, RequestDirectory& dir);

    // Drops the sessions that have expired, whether or not anyone presents them again, and
    // forgets failed logins that no longer slow anyone down. The server calls it every minute.
    void sweep();
    // Sessions held right now.
    size_t sessionCount();

    // The clock behind sessions, credential expiry and the login throttle; tests move it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

  private:
    awaitable<void> login(HttpRequest& req, HttpSink& sink);
    awaitable<void> catalog(HttpRequest& req, HttpSink& sink);
    // The server named by the path when the caller may use it; otherwise the answer is sent.
    awaitable<std::optional<centerServer>> authorizedServer(HttpRequest& req, HttpSink& sink,
                                                            std::string_view id);
    // `jobId`, when the path names a job, must have the form of the ids nodes issue.
    awaitable<void> proxy(HttpRequest& req, HttpSink& sink, std::string_view id,
                          std::string nodePath, std::optional<std::string_view> jobId = {});

    mutable DirectoryCache directory;
    std::mutex mu;
    std::map<std::string, centerSession> sessions;  // under the stored hash of the token
    LoginThrottle throttle;
    NodeClient client;
    // The same routing rules as the node's API on the shared port (HEAD on GET routes, the
    // router's own 404 and 405 answers).
    Router routes;
};

// The listener's handler: the center alone, the node alone, or both sharing the port with
// "/v1/center/" going to the center. An empty handler means that service is absent.
HttpHandler controlHandler(HttpHandler node, HttpHandler center);

}  // namespace tw::server
