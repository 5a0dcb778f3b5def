// Handlers of the node API. Each request runs in its own task; jobs are reached only through
// the node's operations, a job's latest sample under its lock, and its sample queue.
#include "server/control/node_api.hpp"

#include "server/center/center.hpp"
#include "server/config/config.hpp"
#include "server/control/router.hpp"
#include "server/credential/credential.hpp"
#include "server/selection/dial_state.hpp"

namespace tw::server {

namespace {

// Turns HTTP requests into operations on one shared Node and writes the outcome to the sink as
// JSON, an empty 204 or an event stream. nodeHandler builds a single NodeAPI and registers
// closures that call its methods; the job routes are wrapped by auth, so guarded checks the caller
// before the handler runs. create prepares the request, reserves a job slot and starts the job;
// snapshot, stream and remove then reach that job by its id. The slot has to be handed back when a
// start fails, and a stream that ends cancels its job.
const char* const profileList[] = {"tw-tcp", "tw-udp",         "tcp-connect",       "udp-generic",
                                   "dns",    "minecraft-java", "minecraft-bedrock", "custom-udp",
                                   "http"};

// An id that was never issued and one whose job has ended get the same answer.
awaitable<void> notFoundJob(HttpRequest& req, HttpSink& sink) {
    co_await sendError(req, sink, 404, "not_found", "任务不存在或已结束");
}

std::string visibility(const Node& node) {
    return node.Public() ? "public" : "private";
}

// Declared ahead because auth, inside the class, calls it. node, next and v are taken by value and
// so live in the coroutine frame; req and sink stay references and must outlive the awaited call.
awaitable<void> guarded(std::shared_ptr<Node> node, RouteHandler next, HttpRequest& req,
                        HttpSink& sink, PathValues v);

// Its handlers are member coroutines that keep only a bare this, so the closures made in
// nodeHandler hold the shared_ptr that keeps the object alive. Its one field is set at
// construction, and no per-request state is stored here.
class NodeAPI {
  public:
    explicit NodeAPI(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    awaitable<void> info(HttpRequest& req, HttpSink& sink) {
        const Limits& l = node_->Limits;
        json::Map limits;
        limits["maxBytesPerSec"] = l.MaxBytesPerSec;
        // Whole seconds, with a fraction cut off: 1500 ms would be reported as 1.
        limits["maxDurationSec"] =
            std::chrono::duration_cast<std::chrono::seconds>(l.MaxDuration).count();
        limits["maxJobs"] = l.MaxJobs;
        limits["maxPacketBytes"] = l.MaxPacket;
        limits["maxProbePerSec"] = l.MaxProbePerSec;
        limits["minIntervalMs"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(l.MinInterval).count();
        json::Map body;
        // Negates the same Public() test that authorized() starts with, so the announced
        // requirement and the actual check agree.
        body["authRequired"] = !node_->Public();
        body["ipFamily"] = true;
        body["limits"] = std::move(limits);
        body["profiles"] = json::Map::array();
        for (const char* p : profileList) body["profiles"].push_back(p);
        body["version"] = version;
        body["visibility"] = visibility(*node_);
        co_await sendJson(req, sink, http::status::ok, body);
    }

    awaitable<void> create(HttpRequest& req, HttpSink& sink) {
        auto parsed = decodeCreateReq(req.body());
        if (!parsed) {
            co_await sendError(req, sink, 400, "bad_request", "请求内容无法解析");
            co_return;
        }
        // These checks come before a slot is taken, so a request refused here has nothing to give
        // back.
        Prepared prepared = co_await node_->prepare(sink.context(), *parsed);
        if (!prepared.ok()) {
            if (prepared.error) {
                const apiError& e = *prepared.error;
                co_await sendError(req, sink, e.status, e.code, e.msg);
            } else {
                co_await sendError(req, sink, 400, "bad_request", "无法创建探测任务");
            }
            co_return;
        }
        // From here until start() succeeds this handler owes the node one slot. With a limit of 4,
        // a fifth job at the same time gets the 429.
        if (!node_->tryTake()) {
            co_await sendError(req, sink, 429, "busy", "节点同时探测的任务已达上限");
            co_return;
        }
        // Collected before start(), which moves the spec away; reading prepared.spec afterwards
        // would see a moved-from value.
        std::vector<IPAddress> candidates;
        if (prepared.spec->state && prepared.spec->state->picker) {
            candidates = prepared.spec->state->picker->ips();
        } else if (prepared.spec->IP) {
            candidates.push_back(*prepared.spec->IP);
        }
        auto job = node_->start(std::move(*prepared.spec));
        if (!job) {
            // No job exists to release the slot later. Without this line, each failed start would
            // leave the node one slot short.
            node_->giveBack();
            co_await sendError(req, sink, 500, "error", "任务没有启动");
            co_return;
        }
        // Made an array explicitly, so a job without candidate addresses is answered with [] and
        // not null.
        json::Map resolved = json::Map::array();
        for (const auto& ip : candidates) {
            json::Map one;
            one["address"] = unmap(ip).to_string();
            one["family"] = familyName(ip);
            resolved.push_back(std::move(one));
        }
        json::Map body;
        body["expiresAt"] = rfc3339UTC((*job)->expires);
        body["jobId"] = (*job)->id;
        body["resolved"] = std::move(resolved);
        body["version"] = version;
        body["visibility"] = visibility(*node_);
        co_await sendJson(req, sink, http::status::created, body);
    }

    // The id is taken by value because idOf() returns a temporary that is gone before the
    // coroutine body runs. A job that has no sample yet still answers 200, with the placeholder.
    awaitable<void> snapshot(HttpRequest& req, HttpSink& sink, std::string id) {
        auto job = node_->get(id);
        if (!job) co_return co_await notFoundJob(req, sink);
        // A snapshot does not count as attaching.
        const sampleMsg s = job->latest().value_or(pendingSample());
        co_await sendJson(req, sink, http::status::ok, toJson(s));
    }

    awaitable<void> stream(HttpRequest& req, HttpSink& sink, std::string id) {
        auto job = node_->get(id);
        if (!job) co_return co_await notFoundJob(req, sink);
        // Tested before markAttached(), so a refused stream leaves the job unattached and running.
        if (!sink.canFlush()) {
            co_await sendError(req, sink, 500, "error", "服务器不支持流式输出");
            co_return;
        }
        job->markAttached();
        http::response_header<> header;
        header.result(http::status::ok);
        header.set(http::field::content_type, "text/event-stream");
        header.set(http::field::cache_control, "no-cache");
        // Asks an nginx proxy in front not to hold events back in its buffer.
        header.set("X-Accel-Buffering", "no");
        if (!co_await sink.startStream(std::move(header))) {
            // This exit skips the loop and the cancel after it, so the job has to be cancelled
            // here.
            job->cancel();
            co_return;
        }
        // Ending this request ends the job, whichever way it ends.
        while (true) {
            sampleMsg s;
            const auto took = co_await job->events.take(sink.context(), s);
            if (took == SampleQueue::Took::stopped) break;  // the client went away
            if (took == SampleQueue::Took::closed) {
                // The end event tells the client that the job is over, as opposed to a dropped
                // connection. The body is finished only if that event got through.
                if (co_await sink.write("event: end\ndata: {}\n\n")) (void)co_await sink.finish();
                break;
            }
            // In server-sent events a newline ends the data field and a blank line ends the event,
            // so the JSON must stay on one line.
            const std::string event =
                "event: sample\ndata: " + json::writeCompact(toJson(s)) + "\n\n";
            if (!co_await sink.write(event)) break;
        }
        job->cancel();
    }

    // The 204 confirms that the stop was accepted; the id may still be found until the job's run
    // task has cleaned up.
    awaitable<void> remove(HttpRequest& req, HttpSink& sink, std::string id) {
        if (!node_->Stop(id)) co_return co_await notFoundJob(req, sink);
        HttpResponse res{http::status::no_content, req.version()};
        res.keep_alive(req.keep_alive());
        co_await sink.send(std::move(res));
    }

    // Wraps a protected route: unauthorised requests get the same answer whatever was missing.
    RouteHandler auth(RouteHandler next) {
        // The closure is no coroutine itself: it copies node, next and v into guarded's parameters
        // and returns the awaitable.
        return [node = node_, next = std::move(next)](HttpRequest& req, HttpSink& sink,
                                                      const PathValues& v) {
            return guarded(node, next, req, sink, v);
        };
    }

  private:
    std::shared_ptr<Node> node_;
};

// Everything the coroutine needs is its own: nothing refers to the closure that started it.
awaitable<void> guarded(std::shared_ptr<Node> node, RouteHandler next, HttpRequest& req,
                        HttpSink& sink, PathValues v) {
    // Checked once, at the start of the request: a stream already open is not cut when its
    // credential expires.
    if (!authorized(*node, req, std::chrono::system_clock::now())) {
        co_await sendError(req, sink, 401, "unauthorized", "节点口令不正确或未提供");
        co_return;
    }
    co_await next(req, sink, v);
}

std::string idOf(const PathValues& v) {
    auto it = v.find("id");
    return it == v.end() ? std::string() : it->second;
}

}  // namespace

bool authorized(const Node& node, const HttpRequest& req,
                std::chrono::system_clock::time_point now) {
    if (node.Public()) return true;
    const std::string token = bearer(req[http::field::authorization]);
    // Both emptiness tests matter. A node with only a center key has an empty Token, and a request
    // without the header presents an empty one; compared alone, the two would be equal and let the
    // caller in.
    if (!node.Token.empty() && !token.empty() && constantTimeEqual(token, node.Token)) {
        return true;
    }
    return verifyCredential(token, node.CenterKey, node.ServerID, now);
}

HttpHandler nodeHandler(std::shared_ptr<Node> node) {
    auto api = std::make_shared<NodeAPI>(std::move(node));
    auto router = std::make_shared<Router>();
    // The one route without auth, so a client can learn that a token is required before it has
    // one.
    router->handle(http::verb::get, "/v1/info",
                   [api](HttpRequest& req, HttpSink& sink, const PathValues&) {
                       return api->info(req, sink);
                   });
    router->handle(http::verb::post, "/v1/jobs",
                   api->auth([api](HttpRequest& req, HttpSink& sink, const PathValues&) {
                       return api->create(req, sink);
                   }));
    router->handle(http::verb::get, "/v1/jobs/{id}",
                   api->auth([api](HttpRequest& req, HttpSink& sink, const PathValues& v) {
                       return api->snapshot(req, sink, idOf(v));
                   }));
    router->handle(http::verb::get, "/v1/jobs/{id}/stream",
                   api->auth([api](HttpRequest& req, HttpSink& sink, const PathValues& v) {
                       return api->stream(req, sink, idOf(v));
                   }));
    router->handle(http::verb::delete_, "/v1/jobs/{id}",
                   api->auth([api](HttpRequest& req, HttpSink& sink, const PathValues& v) {
                       return api->remove(req, sink, idOf(v));
                   }));
    return routerHandler(router);
}

}  // namespace tw::server
