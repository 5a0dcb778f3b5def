// The remote node client: a job's creation, its sample stream, its deletion, and the node's
// self-description, with every answer of the node turned into the sentence the user sees.
#include "app/probe/remote_probe.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/models/address_family.hpp"
#include "app/models/session_config.hpp"
#include "app/probe/event_stream.hpp"
#include "app/probe/probe_errors.hpp"
#include "app/protocol/http_call.hpp"

namespace tw::app {

namespace {

using namespace std::chrono_literals;

// Runs a probe on a remote node over HTTP: a POST creates a job, a GET follows its event stream
// and feeds the callbacks, and a DELETE removes it. run() drives these steps and awaits stop()
// after success and failure alike, before it reports an error. The job id, the open stream call
// and the client are shared between the streaming side and stop(), which tolerates overlapping
// calls. fetchNodeInfo works apart from this with a client of its own, and remoteUpgradeMessage
// judges its result.
const std::string badNodeAddress = "节点地址需要是 http 或 https，且不能把口令写在地址里";
const std::string nodeRedirected = "节点地址发生了跳转。请填写最终地址，不要在地址里带口令";
const std::string nodeUnauthorized = "节点口令不正确或未提供";
const std::string nodeBrokeOff = "节点连接中断";

constexpr auto infoWithin = 8s;

// The user's sentence for a failed run, or nothing when the failure only reflects that the run
// was stopped while a request was under way.
std::exception_ptr runFailure(std::exception_ptr failure, bool stopped) {
    // Rethrowing gives access to the exception's type. A null result makes run() end quietly,
    // which happens after a stop for socket, protocol, cancelled and timeout failures; TLS and
    // redirect failures are reported even then.
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteException&) {
        return failure;
    } catch (const HttpCallError& e) {
        switch (e.kind()) {
            case HttpFailure::socket:
                if (stopped) return nullptr;
                return std::make_exception_ptr(
                    RemoteException("连不上节点。请检查地址、端口和防火墙"));
            case HttpFailure::tls:
                return std::make_exception_ptr(
                    RemoteException("TLS 握手失败。请检查证书，或改用正确的 HTTPS 地址"));
            case HttpFailure::redirect:
                return std::make_exception_ptr(RemoteException(nodeRedirected));
            case HttpFailure::protocol:
            case HttpFailure::cancelled:
                if (stopped) return nullptr;
                return std::make_exception_ptr(RemoteException(nodeBrokeOff));
            case HttpFailure::timeout:
                if (stopped) return nullptr;
                return std::make_exception_ptr(RemoteException("节点没有及时响应"));
        }
    } catch (...) {
    }
    // An exception of another type ends up here and is passed on unchanged.
    return failure;
}

std::string refusal(int status, const Json& answer) {
    if (status >= 300 && status <= 399) return nodeRedirected;
    if (status == 400 || status == 403) {
        // The node's own explanation is shown when it is a string; a missing or differently typed
        // message gets the general sentence.
        const Json& message = member(answer, "message");
        return message.is_string() ? message.get<std::string>() : "节点拒绝了这次探测";
    }
    if (status == 401) return nodeUnauthorized;
    if (status == 429) return "节点同时探测的任务已达上限";
    return "节点没有接受探测（" + std::to_string(status) + "）";
}

}  // namespace

Json ProbeBody::toJson() const {
    Json j = Json::object();
    j["target"] = target;
    j["port"] = port;
    j["profile"] = profile;
    j["intervalMs"] = intervalMs;
    j["timeoutMs"] = timeoutMs;
    j["durationSec"] = durationSec;
    j["packetSize"] = packetSize;
    j["echoToken"] = echoToken;
    j["dnsName"] = dnsName;
    j["payloadHex"] = payloadHex;
    j["expectHex"] = expectHex;
    j["allowIPv4"] = allowIPv4;
    j["allowIPv6"] = allowIPv6;
    // Without HTTP settings the key is left out altogether, not sent as null.
    if (http) j["http"] = *http;
    return j;
}

RemoteProbe::RemoteProbe() = default;
RemoteProbe::RemoteProbe(Limits limits) : limits_(limits) {}
RemoteProbe::~RemoteProbe() = default;

QUrl RemoteProbe::jobUrl(const std::string& id, const char* suffix) const {
    // The id stays one path segment whatever the node put into it.
    const QByteArray segment = QUrl::toPercentEncoding(QString::fromStdString(id));
    // An id of "a/b" becomes "a%2Fb" and so cannot reach another path. base_ must be set by then,
    // which createAndStream does before it stores a job id.
    return resolvePath(*base_, jobsPath_ + "/" + segment.toStdString() + suffix);
}

QCoro::Task<void> RemoteProbe::run(std::string address, ProbeBody body, StopCheck isStopped,
                                   std::string jobsPath, std::string token,
                                   ResolvedCallback onResolved, SampleCallback onSample) {
    // A catch handler cannot contain co_await, so the failure is parked here and rethrown once
    // stop() has cleaned up.
    std::exception_ptr failure;
    try {
        co_await createAndStream(std::move(address), std::move(body), isStopped,
                                 std::move(jobsPath), token, std::move(onResolved),
                                 std::move(onSample));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stop(token);
    if (failure) {
        // The stop flag is read after the cleanup, so a stop requested while the job was being
        // deleted also counts.
        if (auto mapped = runFailure(failure, isStopped())) std::rethrow_exception(mapped);
    }
}

QCoro::Task<void> RemoteProbe::createAndStream(std::string address, ProbeBody body,
                                               StopCheck isStopped, std::string jobsPath,
                                               std::string token, ResolvedCallback onResolved,
                                               SampleCallback onSample) {
    const auto normalized = normalizeNodeUrl(address);
    if (!normalized) throw RemoteException(badNodeAddress);
    base_ = QUrl(QString::fromStdString(*normalized));
    // "v1/jobs" and "/v1/jobs" lead to the same path.
    jobsPath_ = jobsPath.starts_with('/') ? jobsPath : "/" + jobsPath;
    client_ = std::make_unique<HttpClient>();

    const HttpRequest create{.method = "POST",
                             .url = resolvePath(*base_, jobsPath_),
                             .token = token,
                             .jsonBody = dumpJson(body.toJson()),
                             .startWithin = limits_.createWithin,
                             .completeWithin = limits_.createWithin};
    auto call = co_await client_->open(create);
    const int status = call->status();
    // The body is read before the status is judged, because a refusal may carry its reason there.
    const QByteArray text = co_await call->readAll();
    call.reset();
    const Json answer = parseJson(text.toStdString());
    if (status != 201) throw RemoteException(refusal(status, answer));

    const Json& id = member(answer, "jobId");
    if (!id.is_string() || id.get<std::string>().empty()) {
        throw RemoteException("节点返回的任务无效");
    }
    // From here on stop() has a job to delete. The id is stored before the callback runs, so the
    // job is removed even if the callback throws.
    jobId_ = id.get<std::string>();
    if (onResolved) onResolved(readResolvedList(answer));
    // The run may have been stopped while the job was being created. Returning skips the stream
    // and leaves the deletion to run().
    if (isStopped()) co_return;
    co_await stream(isStopped, token, onSample);
}

QCoro::Task<void> RemoteProbe::stream(const StopCheck& isStopped, const std::string& token,
                                      const SampleCallback& onSample) {
    // Only the start is limited here; the request sets no completion limit, since the stream stays
    // open while the job runs.
    const HttpRequest follow{.method = "GET",
                             .url = jobUrl(*jobId_, "/stream"),
                             .token = token,
                             .startWithin = limits_.streamWithin};
    auto call = co_await client_->open(follow);
    if (call->status() == 401) throw RemoteException(nodeUnauthorized);
    if (call->status() != 200) throw RemoteException("无法接收节点上的探测结果");

    // Lets stop() cancel the stream while this coroutine is suspended in nextChunk.
    streamCall_ = call.get();
    // Clears the shared pointer on every way out, exceptions included. It is declared after call
    // and therefore destroyed before it, so stop() never finds a pointer to a destroyed call.
    struct Forget {
        HttpCall*& slot;
        ~Forget() { slot = nullptr; }
    } forget{streamCall_};

    EventStreamReader reader(limits_.maxEventBytes);
    while (true) {
        const QByteArray chunk = co_await call->nextChunk();
        // Tested before the empty chunk, so that a stream ending because of a stop is not reported
        // as a broken connection.
        if (isStopped()) {
            call->cancel();
            co_return;
        }
        // A stream that ends without the node's end event was cut: the node or a relay went
        // away in the middle of the run.
        if (chunk.isEmpty()) throw RemoteException(nodeBrokeOff);
        for (const StreamEvent& event :
             reader.feed(std::string_view(chunk.constData(), chunk.size()))) {
            if (event.end) {
                call->cancel();
                co_return;
            }
            if (event.sample && onSample) {
                onSample(*event.sample);
                // The callback itself may stop the run. Checking after each sample keeps the
                // remaining events of the same chunk from being delivered.
                if (isStopped()) {
                    call->cancel();
                    co_return;
                }
            }
        }
        // Checked after the loop, so the events completed by this chunk are still delivered before
        // an oversized one ends the run.
        if (reader.overflowed()) throw RemoteException(nodeBrokeOff);
    }
}

QCoro::Task<void> RemoteProbe::stop(std::string token) {
    // Taking the id out leaves nothing for a second stop() to delete, so a job gets one DELETE at
    // most, even when two calls overlap.
    const auto id = std::exchange(jobId_, std::nullopt);
    if (id && client_ && base_) {
        // Counts the deletions under way, which need the client to stay open across the awaits
        // below.
        ++deletions_;
        try {
            const HttpRequest remove{.method = "DELETE",
                                     .url = jobUrl(*id),
                                     .token = token,
                                     .startWithin = limits_.deleteWithin,
                                     .completeWithin = limits_.deleteWithin};
            auto call = co_await client_->open(remove);
            co_await call->readAll();
        } catch (...) {
            // The job ends with its stream or its duration anyway.
        }
        --deletions_;
    }
    // The pointer is null when stop() is called from run(), since stream() has ended by then; it
    // is set when a stop arrives in the middle of a stream.
    if (streamCall_) streamCall_->cancel();
    // A stop still waiting for the node's answer closes the client when it has it.
    if (deletions_ == 0 && client_) {
        // With two overlapping stops, the second finds no id and a count of 1, so it cancels the
        // stream but leaves the client alone. The first brings the count to 0 and closes it.
        client_->close();
        client_.reset();
    }
}

QCoro::Task<NodeInfo> fetchNodeInfo(std::string address) {
    const auto normalized = normalizeNodeUrl(address);
    if (!normalized) throw RemoteException(badNodeAddress);
    HttpClient client;
    try {
        const HttpRequest request{
            .method = "GET",
            .url = resolvePath(QUrl(QString::fromStdString(*normalized)), "/v1/info"),
            .startWithin = infoWithin,
            .completeWithin = infoWithin};
        auto call = co_await client.open(request);
        const int status = call->status();
        const QByteArray text = co_await call->readAll();
        if (status != 200) throw RemoteException("读不到节点信息");
        const Json answer = parseJson(text.toStdString());
        if (!answer.is_object()) throw RemoteException("节点信息无效");

        NodeInfo info;
        info.visibility = stringOr(member(answer, "visibility"), "");
        info.authRequired = isTrue(member(answer, "authRequired"));
        info.ipFamily = isTrue(member(answer, "ipFamily"));
        const Json& profiles = member(answer, "profiles");
        // A missing or malformed list leaves profiles empty, which remoteUpgradeMessage takes as
        // no support for HTTP.
        if (profiles.is_array()) {
            for (const Json& p : profiles) {
                if (p.is_string()) info.profiles.push_back(p.get<std::string>());
            }
        }
        co_return info;
    } catch (const HttpCallError& e) {
        if (e.kind() == HttpFailure::socket) throw RemoteException("连不上节点");
        if (e.kind() == HttpFailure::tls) throw RemoteException("TLS 握手失败");
        // Other HTTP failures, a timeout for example, reach the caller as HttpCallError and not as
        // a sentence for the user.
        throw;
    }
}

std::optional<std::string> remoteUpgradeMessage(const NodeInfo& info, bool allowIPv4,
                                                bool allowIPv6, std::string_view profileId) {
    // This test comes first, so a node lacking both abilities is reported for the HTTP profile.
    if (profileId == "http" &&
        std::find(info.profiles.begin(), info.profiles.end(), "http") == info.profiles.end()) {
        return "这个节点还不支持 HTTP 探测，需要升级到 1.1.3。";
    }
    // With both families allowed there is no restriction for the node to obey. With IPv6 switched
    // off, a node that does not report ipFamily gets the message below.
    if ((allowIPv4 && allowIPv6) || info.ipFamily) return std::nullopt;
    return "这个节点还不会遵守 IPv4 / IPv6 开关，需要升级到 1.1.3。";
}

std::vector<ResolvedAddress> readResolvedList(const Json& body) {
    std::vector<ResolvedAddress> out;
    const Json& list = member(body, "resolved");
    if (!list.is_array()) return out;
    for (const Json& entry : list) {
        const Json& address = member(entry, "address");
        // An entry without a usable address is skipped, and the rest of the list is kept in the
        // node's order.
        if (!address.is_string() || address.get<std::string>().empty()) continue;
        ResolvedAddress r{address.get<std::string>(), stringOr(member(entry, "family"), "")};
        // A node may leave the family out; it is then derived from the address text.
        if (r.family.empty()) r.family = familyOfAddress(r.address);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tw::app
