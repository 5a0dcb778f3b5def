// The center's API: login, catalog and the job proxy toward the group's nodes.
#include "server/center/center.hpp"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "server/common/json.hpp"
#include "server/common/log.hpp"
#include "server/common/secret_hash.hpp"
#include "server/credential/credential.hpp"
#include "server/metrics/metrics.hpp"
#include "server/node/node.hpp"

namespace tw::server {

namespace {

// Logs accounts in, lists the servers their group may use, and passes job requests on to the node
// behind a server. Login checks a password against the directory and hands out a token whose hash
// is kept in a session map guarded by a mutex; catalog and proxy requests first turn the bearer
// token back into a group and account. Each of those requests reads the directory at most once
// into a local slot, so its identity check and its server lookup see the same copy. The proxy
// sends small plain answers whole and relays event streams and large bodies piece by piece. The
// last function splits incoming paths between the node's and the center's handlers.
constexpr std::string_view centerPrefix = "/v1/center/";
// The proxy reads a node's body in pieces of this size and writes each one on at once.
constexpr size_t relayChunk = 32768;
// A node's plain answer up to this size is sent as one response; a larger one is relayed.
constexpr size_t wholeAnswerLimit = 1 << 20;
// A script or editor that rewrites a directory file in place leaves it empty or half-written for
// an instant; a directory that does not load is read again this often, this far apart, before
// its failure counts. Only a directory that stays broken pays the wait.
constexpr int directoryRereads = 10;
// With 10 rereads a directory that stays broken costs 10 x 5 ms = 50 ms of pauses before the
// request fails.
constexpr auto directoryRereadPause = std::chrono::milliseconds(5);

// The body is taken by reference across a suspension, so the caller must keep the record alive
// until the await ends; callers here await at once with a local record.
awaitable<void> answer(HttpRequest& req, HttpSink& sink, http::status status,
                       const json::Record& body) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, json::contentType);
    res.keep_alive(req.keep_alive());
    res.body() = json::write(body);
    // Must follow the body assignment, because the content length is worked out from the body as
    // it stands at this call.
    res.prepare_payload();
    co_await sink.send(std::move(res));
}

awaitable<void> answerError(HttpRequest& req, HttpSink& sink, http::status status,
                            std::string_view code, std::string_view message) {
    json::Record body;
    body["error"] = code;
    body["message"] = message;
    co_await answer(req, sink, status, body);
}

// The detailed reason goes only to the log; the client gets a fixed message, so paths or parse
// details from the directory do not leave the server.
awaitable<void> configError(HttpRequest& req, HttpSink& sink, const core::Error& err) {
    logLine("center config: " + err.message());
    co_await answerError(req, sink, http::status::internal_server_error, "config",
                         "中心配置无法读取");
}

awaitable<void> unauthorized(HttpRequest& req, HttpSink& sink) {
    co_await answerError(req, sink, http::status::unauthorized, "unauthorized",
                         "中心口令不正确或未提供");
}

awaitable<void> nodeError(HttpRequest& req, HttpSink& sink, std::string_view message) {
    co_await answerError(req, sink, http::status::bad_gateway, "node", message);
}

// One path segment, escaped so that it stays one segment at the node.
std::string escapeSegment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
    // negative and index outside the hex table below.
    for (unsigned char c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                          c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            // High half first, then low half: '/' is 0x2F and becomes "%2F", and byte 0xE4 becomes
            // "%E4". '%' is not in the kept set, so it turns into "%25" and an input that already
            // looks escaped is not decoded one step too far at the node.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A confidential entry carries neither address nor credential.
json::Record toJSON(const catalogServer& s) {
    json::Record out;
    out["id"] = s.ID;
    out["name"] = s.Name;
    out["confidential"] = s.Confidential;
    // For a confidential server the three keys are left out altogether rather than sent empty.
    if (!s.Confidential) {
        out["controlUrl"] = s.ControlURL;
        out["credential"] = s.Credential;
        out["credentialExpiresAt"] = s.CredentialExpiresAt;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& e : list) {
        if (e == item) return true;
    }
    return false;
}

}  // namespace

// Returns an empty string for a missing header, another scheme or a blank token, so callers need
// to test only for empty. The scheme is matched without regard to case: "bearer abc" and "BEARER
// abc " both give "abc".
std::string bearer(std::string_view authorization) {
    // The scheme with its space is 7 characters, so anything of 6 or fewer cannot match. Exactly
    // "Bearer " passes both tests and yields an empty token.
    if (authorization.size() <= 6) return {};
    if (core::asciiLower(authorization.substr(0, 7)) != "bearer ") return {};
    return std::string(core::trimSpace(authorization.substr(7)));
}

std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
    // Rounds down to whole seconds, so an expiry shown to a client is never later than the moment
    // it was made from: 12:00:00.900 is written as 12:00:00.
    const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// "ok", "failed" (wrong account or password) or "throttled" (refused while slowed down).
void countLogin(std::string_view result) {
    // Logins that end on an unreadable body, a directory failure or a failed token draw are not
    // counted under any result.
    metrics::registry()
        .counter("tidewell_center_logins_total", "Center logins, by result.",
                 {{"result", std::string(result)}})
        .inc();
}

metrics::Counter& proxiedStreams() {
    // The static reference is bound once, on the first call; later calls reuse the same counter
    // without another registry lookup.
    static metrics::Counter& c = metrics::registry().counter(
        "tidewell_center_proxied_streams_total", "Node answers the center relayed as a stream.");
    return c;
}

}  // namespace

// The directory reader is built from the Dir member, not from the parameter, which has been moved
// from by then; Dir must therefore stay declared before it. The route handlers capture this, so
// the object must stay at its address while they can be called.
Center::Center(std::string dir, std::string_view key)
    : Dir(std::move(dir)), Key(core::trimSpace(key)), directory(Dir) {
    proxiedStreams();  // shown from the start
    using V = const PathValues&;
    routes.handle(http::verb::post, "/v1/center/login",
                  [this](HttpRequest& req, HttpSink& sink, V) { return login(req, sink); });
    routes.handle(http::verb::get, "/v1/center/catalog",
                  [this](HttpRequest& req, HttpSink& sink, V) { return catalog(req, sink); });
    routes.handle(http::verb::post, "/v1/center/servers/{id}/jobs",
                  [this](HttpRequest& req, HttpSink& sink, V v) {
                      return proxy(req, sink, v.at("id"), "/v1/jobs");
                  });
    // Shared by GET and DELETE, since the proxy forwards the request's own method. The job id is
    // passed twice: escaped inside the node path, and raw so that the proxy can check its form
    // before contacting the node.
    auto job = [this](HttpRequest& req, HttpSink& sink, V v) {
        return proxy(req, sink, v.at("id"), "/v1/jobs/" + escapeSegment(v.at("jobId")),
                     v.at("jobId"));
    };
    routes.handle(http::verb::get, "/v1/center/servers/{id}/jobs/{jobId}", job);
    routes.handle(http::verb::delete_, "/v1/center/servers/{id}/jobs/{jobId}", job);
    routes.handle(http::verb::get, "/v1/center/servers/{id}/jobs/{jobId}/stream",
                  [this](HttpRequest& req, HttpSink& sink, V v) {
                      return proxy(req, sink, v.at("id"),
                                   "/v1/jobs/" + escapeSegment(v.at("jobId")) + "/stream",
                                   v.at("jobId"));
                  });
}

// Tries once and then up to 10 more times, stopping at the first success. The result of the last
// attempt is returned, so a caller sees the latest error.
core::Result<Center::Directory> Center::load() const {
    auto dir = directory.get();
    for (int i = 0; !dir && i < directoryRereads; ++i) {
        std::this_thread::sleep_for(directoryRereadPause);
        dir = directory.get();
    }
    return dir;
}

// Fills the request's slot on first use and returns it afterwards, a failure included, so one
// request neither repeats the reread pauses nor mixes two versions of the directory. The reference
// points into the caller's slot and is valid only as long as that slot.
const core::Result<Center::Directory>& Center::load(RequestDirectory& dir) const {
    if (!dir) dir.emplace(load());
    return *dir;
}

HttpHandler Center::handler() {
    return [this](HttpRequest& req, HttpSink& sink) { return serve(req, sink); };
}

// Looks for a login session first and then for a fixed token in the directory. The error kind
// matters to callers: errCenterConfig means the directory could not be read and becomes a 500,
// while errNoCaller becomes a 401.
core::Result<Center::Caller> Center::who(const HttpRequest& req, RequestDirectory& loaded) {
    const std::string token = bearer(req[http::field::authorization]);
    if (token.empty()) return core::Error::of(errNoCaller);
    // Sessions are keyed by this hash and directory entries store one too, so a single hashing
    // serves both lookups.
    const std::string hash = hashSecret(token);
    {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(hash); it != sessions.end()) {
            // The expiry moment itself already counts as expired, the same test that sweep() uses.
            // An expired session is dropped here and the token then goes on to the directory
            // check.
            if (now() < it->second.exp) return Caller{it->second.group, it->second.account};
            sessions.erase(it);
        }
    }
    // Reached with the session lock released, so the pauses of a failing directory read do not
    // hold up other requests waiting for the map.
    const auto& dir = load(loaded);
    if (!dir) return core::Error::wrapping(errCenterConfig, dir.error().message());
    for (const auto& t : (*dir)->tokens) {
        // hashEqual of each entry, with the token hashed once.
        if ((*dir)->hasGroup(t.Group) && constantTimeEqual(core::trimSpace(t.TokenHash), hash)) {
            return Caller{t.Group, t.Account};
        }
    }
    return core::Error::of(errNoCaller);
}

// Clears sessions whose tokens are not presented again, which who() would never get to erase. The
// throttle is pruned outside the session lock, with the same time value.
void Center::sweep() {
    const auto t = now();
    {
        std::lock_guard lock(mu);
        std::erase_if(sessions, [&](const auto& e) { return !(t < e.second.exp); });
    }
    throttle.prune(t);
}

// Includes sessions that have expired but have not yet been swept or presented again.
size_t Center::sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
}

awaitable<void> Center::serve(HttpRequest& req, HttpSink& sink) {
    co_await routes.serve(req, sink);
}

// The order is parse, load, throttle, password, token. The throttle comes before the password
// check, and the session is stored before the answer goes out, so the client can use the token as
// soon as it arrives.
awaitable<void> Center::login(HttpRequest& req, HttpSink& sink) {
    std::string account, password;
    {
        auto body = json::readFirst(req.body(), json::bodyLimit);
        bool ok = body.ok();
        if (ok) {
            json::Reader r(*body);
            r.get("account", account);
            r.get("password", password);
            ok = r.ok();
        }
        if (!ok) {
            co_return co_await answerError(req, sink, http::status::bad_request, "bad_request",
                                           "请求内容无法解析");
        }
    }
    auto dir = load();
    if (!dir) co_return co_await configError(req, sink, dir.error());

    // Only the account is trimmed; spaces in a password count. The trimmed name is also the
    // throttle's key, so padding it with spaces does not start a fresh count.
    const std::string name(core::trimSpace(account));
    // Refused without looking at the password: a guess made while slowed down tells nothing.
    if (const auto wait = throttle.wait(name, sink.remote(), now()); wait.count() > 0) {
        // Leaves without calling throttle.failed(), so an attempt refused here is not recorded as
        // another failure. The wait in seconds appears both in the message and in the Retry-After
        // header.
        countLogin("throttled");
        json::Record body;
        body["error"] = "too_many_requests";
        body["message"] = "登录失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试";
        HttpResponse res{http::status::too_many_requests, req.version()};
        res.set(http::field::content_type, json::contentType);
        res.set(http::field::retry_after, std::to_string(wait.count()));
        res.keep_alive(req.keep_alive());
        res.body() = json::write(body);
        res.prepare_payload();
        co_await sink.send(std::move(res));
        co_return;
    }
    // Points into the directory held by dir, which lives until the coroutine ends, so the entry
    // stays valid across the awaits below. The first entry with matching account, password and
    // existing group wins.
    const centerToken* entry = nullptr;
    for (const auto& t : (*dir)->tokens) {
        if (t.Account == name && !t.PasswordHash.empty() && hashEqual(t.PasswordHash, password) &&
            (*dir)->hasGroup(t.Group)) {
            entry = &t;
            break;
        }
    }
    if (!entry) {
        throttle.failed(name, sink.remote(), now());
        logLine("center login failed");
        countLogin("failed");
        co_return co_await answerError(req, sink, http::status::unauthorized, "unauthorized",
                                       "账号或密码不正确");
    }
    auto token = randomToken();
    if (!token) {
        co_return co_await answerError(req, sink, http::status::internal_server_error, "error",
                                       "暂时无法登录");
    }
    // Taken once, so that the stored session and the expiresAt field come from the same instant.
    const auto exp = now() + centerSessionTTL;
    {
        std::lock_guard lock(mu);
        // Only the hash is kept; the token itself goes out in this answer and cannot be looked up
        // again later.
        sessions[hashSecret(*token)] = centerSession{entry->Group, entry->Account, exp};
    }
    json::Record body;
    body["account"] = entry->Account;
    body["expiresAt"] = rfc3339Seconds(exp);
    body["group"] = entry->Group;
    body["token"] = *token;
    countLogin("ok");
    co_await answer(req, sink, http::status::ok, body);
}

awaitable<void> Center::catalog(HttpRequest& req, HttpSink& sink) {
    RequestDirectory loaded;
    auto caller = who(req, loaded);
    if (!caller) {
        if (caller.error().is(errCenterConfig)) {
            co_return co_await configError(req, sink, caller.error());
        }
        co_return co_await unauthorized(req, sink);
    }
    const auto& dir = load(loaded);
    if (!dir) co_return co_await configError(req, sink, dir.error());

    // One expiry for the whole answer, so all credentials in a catalog run out together.
    const auto exp = now() + centerCredTTL;
    // Made an array from the start, so a group without servers gets an empty list rather than
    // null.
    json::Record servers = json::Record::array();
    for (const auto& s : (*dir)->servers) {
        if (!contains(s.Groups, caller->group)) continue;
        catalogServer entry{s.ID, s.Name, s.Confidential, {}, {}, {}};
        if (!s.Confidential) {
            // Checked only on reaching a server that the group may use and that is not
            // confidential. A center without a key can still serve groups whose servers are all
            // confidential; otherwise the whole request fails instead of returning a partial list.
            if (Key.empty()) {
                co_return co_await answerError(req, sink, http::status::internal_server_error,
                                               "config",
                                               "中心没有 center.key，不能给非保密节点签发短期凭证");
            }
            auto cred = mintCredential(s.ID, exp, Key);
            if (!cred) {
                co_return co_await answerError(req, sink, http::status::internal_server_error,
                                               "config", "无法签发短期凭证");
            }
            entry.ControlURL = s.ControlURL;
            entry.Credential = std::move(*cred);
            entry.CredentialExpiresAt = rfc3339Seconds(exp);
        }
        servers.push_back(toJSON(entry));
    }
    json::Record body;
    body["account"] = caller->account;
    body["group"] = caller->group;
    body["servers"] = std::move(servers);
    co_await answer(req, sink, http::status::ok, body);
}

// An empty result means the error answer has already been sent, so the caller must return without
// writing anything more.
awaitable<std::optional<centerServer>> Center::authorizedServer(HttpRequest& req, HttpSink& sink,
                                                                std::string_view id) {
    RequestDirectory loaded;
    auto caller = who(req, loaded);
    if (!caller) {
        if (caller.error().is(errCenterConfig)) {
            co_await configError(req, sink, caller.error());
        } else {
            co_await unauthorized(req, sink);
        }
        co_return std::nullopt;
    }
    const auto& dir = load(loaded);
    if (!dir) {
        co_await configError(req, sink, dir.error());
        co_return std::nullopt;
    }
    for (const auto& s : (*dir)->servers) {
        if (s.ID != id) continue;
        if (!contains(s.Groups, caller->group)) {
            co_await answerError(req, sink, http::status::forbidden, "forbidden",
                                 "这个口令不能使用该服务器");
            co_return std::nullopt;
        }
        // Returned as a copy, because the directory this entry lives in is released with the local
        // slot when the coroutine ends.
        co_return s;
    }
    co_await answerError(req, sink, http::status::not_found, "not_found", "没有这台服务器");
    co_return std::nullopt;
}

// The path is taken by value so that the coroutine owns it: the routes build it from temporaries.
// The id and job id are only views into the path values, which must outlive the call.
awaitable<void> Center::proxy(HttpRequest& req, HttpSink& sink, std::string_view id,
                              std::string nodePath, std::optional<std::string_view> jobId) {
    auto server = co_await authorizedServer(req, sink, id);
    if (!server) co_return;
    // Anything else could not name a job at the node, only some other path there.
    if (jobId && !issuedID(*jobId)) {
        co_return co_await answerError(req, sink, http::status::not_found, "not_found",
                                       "任务不存在或已结束");
    }

    auto url = parseAbsoluteURL(server->ControlURL);
    if (!url || url->host().empty()) co_return co_await nodeError(req, sink, "连不上节点");
    // Only scheme, host and port of the control URL are kept.
    url->url().set_encoded_path(nodePath);
    url->url().remove_query();
    url->url().remove_fragment();

    // Built afresh rather than copied from the incoming request: the caller's own Authorization
    // header is not forwarded, and the node sees its NodeToken instead, if it has one. The content
    // type is the only header value carried over.
    NodeRequest up;
    up.method = req.method();
    up.url = std::move(*url);
    if (!server->NodeToken.empty()) up.authorization = "Bearer " + server->NodeToken;
    if (auto it = req.find(http::field::content_type); it != req.end()) {
        up.contentType = std::string(it->value());
    }
    if (up.method != http::verb::get && up.method != http::verb::head &&
        up.method != http::verb::delete_) {
        // At most bodyLimit bytes are copied; GET, HEAD and DELETE go out without a body.
        up.body = req.body().substr(0, json::bodyLimit);
    }

    auto sent = co_await client.send(std::move(up), sink.context());
    if (!sent) {
        logLine("center proxy failed server=" + server->ID);
        co_return co_await nodeError(req, sink, "连不上节点");
    }
    // Refers into sent, which must stay alive until the relay is over.
    NodeResponse& node = **sent;
    if (node.status >= 300 && node.status <= 399) {
        co_return co_await nodeError(req, sink, "节点地址发生了跳转");
    }

    // True only when a content type is present, which is why the stream branch below may
    // dereference it without a test.
    const bool eventStream =
        node.contentType && node.contentType->find("event-stream") != std::string::npos;
    // Left uninitialised: an event is a few hundred bytes, and zeroing the whole piece would
    // touch (and fault in) eight pages for each stream where one is used.
    const std::unique_ptr<char[]> buf(new char[relayChunk]);
    if (!eventStream) {
        // Node answers are small JSON objects: sent whole, with their length. Anything larger
        // is relayed like a stream below.
        std::string body;
        bool ended = false;
        // Nothing has been sent to the client during this loop, so a read failure can still become
        // a proper 502. The limit is tested before each read, so the collected body may pass it by
        // up to one piece less a byte: 1048575 + 32768 = 1081343 bytes at most.
        while (body.size() < wholeAnswerLimit) {
            auto n = co_await node.readSome(buf.get(), relayChunk);
            if (!n) {
                logLine("center proxy failed server=" + server->ID);
                co_return co_await nodeError(req, sink, "连不上节点");
            }
            if (*n == 0) {
                ended = true;
                break;
            }
            body.append(buf.get(), *n);
        }
        // An answer of exactly 1048576 bytes leaves the loop before its end has been seen, so it
        // is relayed as a stream, and the next read then finds the end.
        if (ended) {
            HttpResponse res;
            res.result(node.status);
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            if (node.contentType) res.set(http::field::content_type, *node.contentType);
            res.body() = std::move(body);
            res.prepare_payload();
            co_await sink.send(std::move(res));
            co_return;
        }
        http::response_header<> header;
        header.result(node.status);
        header.version(req.version());
        if (node.contentType) header.set(http::field::content_type, *node.contentType);
        if (!co_await sink.startStream(std::move(header))) co_return;
        proxiedStreams().inc();
        // The part already collected goes out first; the shared loop below continues with the next
        // byte from the node.
        if (!co_await sink.write(body)) co_return;
    } else {
        http::response_header<> header;
        header.result(node.status);
        header.version(req.version());
        header.set(http::field::content_type, *node.contentType);
        header.set(http::field::cache_control, "no-cache");
        // Asks a reverse proxy that honours this header not to buffer, so that events reach the
        // client as they come rather than in batches.
        header.set("X-Accel-Buffering", "no");
        if (!co_await sink.startStream(std::move(header))) co_return;
        // Counted only after the stream has started; large plain answers add to the same counter
        // above.
        proxiedStreams().inc();
    }
    while (true) {
        auto n = co_await node.readSome(buf.get(), relayChunk);
        if (!n) {
            // The node went away mid-answer (or the client did): ending the body cleanly would
            // pass a broken answer off as a whole one.
            if (!sink.context().done()) logLine("center proxy failed server=" + server->ID);
            sink.abort();
            co_return;
        }
        if (*n == 0) break;
        // A failed write ends the relay at once, without finish(), since the answer is incomplete.
        if (!co_await sink.write(std::string_view(buf.get(), *n))) co_return;
    }
    // Reached only after the node's body ended normally, so a clean end tells the client that it
    // has everything.
    co_await sink.finish();
}

// With one handler missing the other is returned as it is, without the path checks below. If both
// are empty, the result is empty too. The returned closure owns both handlers and must outlive any
// call still running, because the coroutine reads them from it.
HttpHandler controlHandler(HttpHandler node, HttpHandler center) {
    if (!node) return center;
    if (!center) return node;
    return [node = std::move(node), center = std::move(center)](HttpRequest& req,
                                                                HttpSink& sink) -> awaitable<void> {
        std::string_view target = req.target();
        // The query is cut off so that it cannot affect the choice: "/x?y=/v1/" is judged as "/x"
        // and gets a 404. Without a '?', find gives npos and the whole target is kept.
        const std::string_view path = target.substr(0, target.find('?'));
        // Must come before the "/v1/" test, which center paths match as well. The prefix ends in a
        // slash, so "/v1/center" alone goes to the node.
        if (path.starts_with(centerPrefix)) co_return co_await center(req, sink);
        if (path.starts_with("/v1/")) co_return co_await node(req, sink);
        co_await sendPlain(req, sink, http::status::not_found, "404 page not found\n");
    };
}

}  // namespace tw::server
