// The probe controller: one run at a time, here or on a node, published as an immutable view.
#include "app/probe/probe_controller.hpp"

#include <QHostAddress>
#include <QUrl>
#include <exception>

#include "app/metrics/name_lookup.hpp"
#include "app/models/address_family.hpp"
#include "app/models/probe_profile.hpp"
#include "app/probe/http_helper_session.hpp"
#include "app/probe/probe_errors.hpp"
#include "app/probe/probe_loop.hpp"
#include "app/probe/remote_probe.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

// Drives a probe run from start to report: it checks the settings, runs the probe through a local
// ProbeLoop or a RemoteProbe, and turns samples into successive views announced by changed(). Each
// run holds its own value of epoch_, and stop() raises the counter, so callbacks and results of an
// ended run are recognised and ignored. Coroutines and callbacks also share the alive_ flag, which
// has to be tested before members are touched after a suspension. The stopwatch must be halted
// before a report is taken, so that report and view show the same elapsed time.
std::string trimmed(std::string_view text) {
    return std::string(core::trimSpace(text));
}

// Anything that is not IPv6 counts as IPv4, a null address included.
std::string familyOf(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv6Protocol ? "IPv6" : "IPv4";
}

// A missing key and an empty value both give an empty string, which accept() treats as not
// reported.
std::string detailValue(const core::Detail& detail, const char* key) {
    auto it = detail.find(key);
    return it == detail.end() ? std::string() : it->second;
}

// The run's rate metric after a sample, as the rate chart plots it.
std::optional<double> rateOf(const std::string& rateLabel, const ProbeSummary& summary) {
    // The text of the label selects the metric, so these strings have to stay equal to those
    // rateLabelFor gives; a label matching neither falls through to the unknown rate.
    if (rateLabel == "探测无应答") return summary.probeLossPct;
    if (rateLabel == "失败率") return summary.failurePct;
    return summary.unknownPct;
}

// Closing and deleting go on after their caller has moved on; each keeps its object alive.
QCoro::Task<void> closeLoop(std::shared_ptr<ProbeLoop> loop) {
    auto closing = loop->close();
    co_await closing;
}
QCoro::Task<void> stopRemote(std::shared_ptr<RemoteProbe> remote, std::string token) {
    auto stopping = remote->stop(std::move(token));
    co_await stopping;
}

}  // namespace

// A status not listed here is shown as a general error, so a new one needs its own line to get its
// own wording.
std::string phaseFor(std::string_view status) {
    if (status == "ok") return "有应答";
    if (status == "timeout") return "超时";
    if (status == "unknown") return "无应答";
    if (status == "refused") return "被拒绝";
    if (status == "dns") return "域名失败";
    if (status == "protocol") return "协议不符";
    return "出错";
}

// The limit counts bytes, not characters: eleven Chinese characters of three UTF-8 bytes each make
// 33 and are refused. Other profiles are not limited here.
std::optional<std::string> echoProblem(std::string_view profileId, std::string_view echoToken) {
    if ((profileId == "tw-tcp" || profileId == "tw-udp") && echoToken.size() > 32) {
        return "目标回显口令最长 32 字节";
    }
    return std::nullopt;
}

// Jobs for a confidential node go to its center's URL in start(), so the path has to name the
// server there; other nodes take jobs at their own base URL.
std::string jobsPath(const SessionConfig& config) {
    const auto node = config.node();
    if (node && node->confidential && !node->serverId.empty()) {
        // The id comes from the center's catalog; encoded so it can only name one path segment.
        const QByteArray id = QUrl::toPercentEncoding(QString::fromStdString(node->serverId));
        return "/v1/center/servers/" + id.toStdString() + "/jobs";
    }
    return "/v1/jobs";
}

// The options a node gets for an HTTP run. A local run copies the same fields into its
// ProbeRequest in start(), so a new option has to be added in both places. Only the resolve text
// is trimmed; the others go out as entered.
Json httpJson(const SessionConfig& config) {
    Json http = Json::object();
    http["version"] = config.httpVersion;
    http["resolve"] = trimmed(config.httpResolve);
    http["method"] = config.httpMethod;
    http["body"] = config.httpBody;
    http["referer"] = config.httpReferer;
    http["userAgent"] = config.httpUserAgent;
    http["cookies"] = config.httpCookies;
    http["maxRedirects"] = config.httpMaxRedirects;
    return http;
}

// The flag lives on the heap and is shared with suspended coroutines and callbacks, so they can
// still read it after the controller is destroyed.
ProbeController::ProbeController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

ProbeController::~ProbeController() {
    *alive_ = false;
    ++epoch_;
    cancelTick();
    // Closing starts at once; the suspended run finds the controller gone and leaves quietly.
    if (auto loop = std::exchange(loop_, nullptr)) closeLoop(std::move(loop));
    // QCoro tasks start at once and run on when their handle is dropped, so nothing here waits.
    // The token is passed by value because the deletion can outlast this object.
    if (auto remote = std::exchange(remote_, nullptr)) stopRemote(std::move(remote), authToken_);
}

// Receivers connected directly run inside this call, so whatever they may ask of the controller
// should be up to date before it.
void ProbeController::publish(ProbeView view) {
    view_ = std::move(view);
    Q_EMIT changed();
}

// Once the stopwatch is halted this returns the same value at each call, until the next run starts
// it again.
std::chrono::milliseconds ProbeController::elapsedNow() const {
    if (!stopwatchRunning_) return frozenElapsed_;
    return std::chrono::milliseconds(stopwatch_.elapsed());
}

void ProbeController::startStopwatch() {
    frozenElapsed_ = std::chrono::milliseconds(0);
    stopwatch_.start();
    stopwatchRunning_ = true;
}

void ProbeController::stopStopwatch() {
    // A second call must not overwrite the frozen time with a later one.
    if (!stopwatchRunning_) return;
    frozenElapsed_ = std::chrono::milliseconds(stopwatch_.elapsed());
    stopwatchRunning_ = false;
}

QCoro::Task<void> ProbeController::start(SessionConfig config, std::string echoToken,
                                         std::string authToken) {
    // starting_ stays set until the run has ended, not just until it is set up. A call during a
    // run, or after stop() but before the old run has returned, therefore has no effect.
    if (starting_ || disposed_) co_return;
    starting_ = true;
    // This copy lives in the coroutine's frame. The controller may be destroyed at each
    // suspension, so the copy is tested before members are used again.
    const auto alive = alive_;

    // Changes only the banner and the phase, so the previous run's samples and report stay
    // visible, unlike rejectSetup(), which clears them.
    auto refuse = [this](const std::string& message) {
        publish(view_.with([&](ProbeView& v) {
            v.banner = message;
            v.phase = "无法开始";
        }));
        starting_ = false;
    };
    if (auto message = config.validate()) {
        refuse(*message);
        co_return;
    }
    if (auto message = echoProblem(config.profileId, echoToken)) {
        refuse(*message);
        co_return;
    }
    const bool remote = config.remote;
    if (!remote && config.profileId == "http") {
        auto check = localHttpBlockedReason();
        const auto reason = co_await check;
        if (!*alive) co_return;
        // No epoch is passed because this run does not have one yet.
        if (reason) {
            rejectSetup(*reason);
            starting_ = false;
            co_return;
        }
    }

    auto stopping = stop();
    co_await stopping;
    if (!*alive) co_return;

    // Kept so that stop() or the destructor can delete the job on the node. It has to be set after
    // the stop() above, which empties it.
    authToken_ = authToken;
    remoteRun_ = remote;
    // The number of this run. It remains the current one until stop() or the destructor raises the
    // counter.
    const int e = ++epoch_;
    // Counts runs only, so the view's generation rises by one per run while epoch_ also moves with
    // each stop.
    ++runCount_;
    startedAt_ = QDateTime::currentDateTime();
    startStopwatch();

    const auto node = config.node();
    const std::string sourceLabel = !remote ? "本机" : node ? node->name : "远程节点";
    const auto httpTarget = config.httpTarget();
    const std::string target = httpTarget ? httpTarget->url : trimmed(config.host);
    const int port = httpTarget ? httpTarget->port : config.port;
    // An HTTP run is labelled by its URL alone; others join host and port, such as "localhost:53".
    const std::string targetLabel = httpTarget ? target : target + ":" + std::to_string(port);

    // Built from nothing rather than from view_, which drops the samples, banner and report of the
    // run before.
    ProbeView fresh;
    fresh.running = true;
    fresh.phase = "探测中";
    fresh.note = remote ? "正在让节点向目标发包" : "正在从本机向目标发包";
    fresh.rateLabel = rateLabelFor(config.profileId);
    fresh.sourceLabel = sourceLabel;
    fresh.generation = runCount_;
    fresh.runProfileId = config.profileId;
    fresh.targetLabel = targetLabel;
    fresh.profileLabel = config.profile().label;
    fresh.startedAt = startedAt_;
    publish(std::move(fresh));
    armTick(e);

    // The flag comes first: with the controller destroyed, epoch_ must not be read.
    const auto isStopped = [this, alive, e] { return !*alive || epoch_ != e; };
    const auto onSample = [this, alive, e](const ProbeSample& sample) {
        if (*alive) accept(e, sample);
    };

    try {
        if (remote) {
            std::string address;
            const bool confidential = node && node->confidential;
            if (confidential) {
                const auto link = config.centerLink(node->centerLinkId);
                if (!link) throw RemoteException("找不到签发这台服务器的中心");
                address = link->url;
            } else if (node) {
                address = node->baseUrl;
            }
            // The node is asked about itself only when the run needs HTTP or leaves out an address
            // family; other runs skip this extra request.
            if (!confidential &&
                (config.profileId == "http" || !config.allowIPv4 || !config.allowIPv6)) {
                auto fetching = fetchNodeInfo(address);
                const NodeInfo info = co_await fetching;
                if (!*alive) co_return;
                if (auto message = remoteUpgradeMessage(info, config.allowIPv4, config.allowIPv6,
                                                        config.profileId)) {
                    throw RemoteException(*message);
                }
            }
            // stop() may have been called while the node's answer was awaited; then no job is
            // created and remote_ stays empty.
            if (!isStopped()) {
                ProbeBody body;
                body.target = target;
                body.port = port;
                body.profile = config.profileId;
                body.intervalMs = config.intervalMs;
                body.timeoutMs = config.timeoutMs;
                // Only the node is told the duration; the local request below has no such field.
                body.durationSec = config.durationSec;
                body.packetSize = config.packetSize;
                body.echoToken = echoToken;
                body.dnsName = trimmed(config.dnsName);
                body.payloadHex = trimmed(config.payloadHex);
                body.expectHex = trimmed(config.expectHex);
                body.allowIPv4 = config.allowIPv4;
                body.allowIPv6 = config.allowIPv6;
                if (config.profileId == "http") body.http = httpJson(config);

                auto probe = std::make_shared<RemoteProbe>();
                // Stored before the run suspends, so that stop() and the destructor can reach the
                // job while it is going.
                remote_ = probe;
                const auto onResolved = [this, alive,
                                         e](const std::vector<ResolvedAddress>& resolved) {
                    if (!*alive || epoch_ != e) return;
                    publish(view_.with([&](ProbeView& v) { v.resolved = resolved; }));
                };
                // Made first and awaited on its own: GCC 12 mishandles temporaries inside an
                // awaited expression.
                auto running = probe->run(address, std::move(body), isStopped, jobsPath(config),
                                          authToken, onResolved, onSample);
                co_await running;
                if (!*alive) co_return;
            }
        } else {
            ProbeRequest request;
            request.target = target;
            request.port = port;
            request.profileId = config.profileId;
            request.interval = std::chrono::milliseconds(config.intervalMs);
            request.timeout = std::chrono::milliseconds(config.timeoutMs);
            request.packetSize = config.packetSize;
            request.echoToken = echoToken;
            request.dnsName = trimmed(config.dnsName);
            request.payloadHex = trimmed(config.payloadHex);
            request.expectHex = trimmed(config.expectHex);
            request.allowIPv4 = config.allowIPv4;
            request.allowIPv6 = config.allowIPv6;
            request.version = config.httpVersion;
            request.resolve = trimmed(config.httpResolve);
            request.method = config.httpMethod;
            request.body = config.httpBody;
            request.referer = config.httpReferer;
            request.userAgent = config.httpUserAgent;
            request.cookies = config.httpCookies;
            request.maxRedirects = config.httpMaxRedirects;

            // Shows the address being tried until accept() gets a sample that names an address or
            // a fallback.
            const auto onAddress = [this, alive, e](const QHostAddress& address) {
                if (!*alive || epoch_ != e) return;
                publish(view_.with([&](ProbeView& v) {
                    v.tryingAddress = address.toString().toStdString();
                    v.tryingFamily = familyOf(address);
                }));
            };
            const auto onResolved = [this, alive, e](const std::vector<QHostAddress>& list) {
                if (!*alive || epoch_ != e) return;
                std::vector<ResolvedAddress> resolved;
                for (const auto& a : list)
                    resolved.push_back({a.toString().toStdString(), familyOf(a)});
                publish(view_.with([&](ProbeView& v) { v.resolved = std::move(resolved); }));
            };
            auto loop = std::make_shared<ProbeLoop>(onAddress, onResolved);
            loop_ = loop;
            auto running = loop->run(isStopped, onSample, std::move(request));
            co_await running;
            if (!*alive) co_return;
        }
        // Takes effect only when the run ended by itself. After stop() the epoch no longer
        // matches, and the stop has already been published.
        finish(e, "已停止");
    } catch (const LocalHttpHelperException& error) {
        // A helper that fails is shown as a run that never began: the view is cleared and no
        // report is made.
        if (*alive) rejectSetup(error.message(), e);
    } catch (const RemoteException& error) {
        if (*alive) finish(e, "出错", error.message());
    } catch (...) {
        // Other exceptions show a fixed text; their own message is not passed on.
        if (*alive) finish(e, "出错", "探测中断");
    }
    if (!*alive) co_return;
    // With a changed epoch, stop() has already taken both pointers out and there is nothing to
    // release.
    if (epoch_ == e) {
        loop_.reset();
        remote_.reset();
    }
    starting_ = false;
}

QCoro::Task<void> ProbeController::stop() {
    ++epoch_;
    // Both pointers are taken out before anything suspends, so a second stop() or the destructor
    // finds them empty and does not close the same run twice.
    auto loop = std::exchange(loop_, nullptr);
    auto remote = std::exchange(remote_, nullptr);
    const std::string token = std::exchange(authToken_, std::string());
    // Both start closing at once; the view shows the stop before the node has answered the
    // deletion, which can take as long as the node's time limits.
    auto closing = loop ? std::optional<QCoro::Task<void>>(closeLoop(loop)) : std::nullopt;
    auto deleting =
        remote ? std::optional<QCoro::Task<void>>(stopRemote(remote, token)) : std::nullopt;
    // A run that has already finished keeps its phase, end time and report.
    if (view_.running) {
        stopStopwatch();
        cancelTick();
        const QDateTime now = QDateTime::currentDateTime();
        auto report = snapshot(now);
        publish(view_.with([&](ProbeView& v) {
            v.running = false;
            v.phase = "已停止";
            v.elapsed = elapsedNow();
            v.endedAt = now;
            v.report = std::move(report);
        }));
    }
    // From here on only locals are used, so the controller may be destroyed while the closing is
    // awaited.
    if (closing) co_await *closing;
    if (deleting) co_await *deleting;
}

// Blocks later starts and cuts all receivers off from changed(). It does not raise epoch_, so a
// run in progress is not ended here; stop() or the destructor does that.
void ProbeController::dispose() {
    disposed_ = true;
    cancelTick();
    disconnect(this, &ProbeController::changed, nullptr, nullptr);
}

void ProbeController::armTick(int e) {
    cancelTick();
    ticker_ = std::make_unique<QTimer>();
    ticker_->setInterval(1000);
    connect(ticker_.get(), &QTimer::timeout, this, [this, e] {
        // A tick belonging to an ended run must not change the elapsed time that was frozen for
        // its report.
        if (epoch_ != e || !view_.running) return;
        publish(view_.with([&](ProbeView& v) { v.elapsed = elapsedNow(); }));
    });
    ticker_->start();
}

void ProbeController::cancelTick() {
    if (ticker_) {
        ticker_->stop();
        ticker_.reset();
    }
}

void ProbeController::accept(int e, const ProbeSample& sample) {
    if (epoch_ != e) return;

    // Works on a copy, since the current view stays as it is until publish() replaces it. Dropping
    // points until there are fewer than maxChartSamples leaves room for the new one, so the chart
    // never exceeds the limit.
    auto samples = view_.samples;
    while (samples.size() >= maxChartSamples) samples.erase(samples.begin());
    ChartSample point;
    point.seconds = static_cast<double>(elapsedNow().count()) / 1000.0;
    // Only an answered probe gets a latency; the other points still carry their time and rate.
    if (sample.status == "ok") point.latencyMs = sample.rttMs;
    point.ratePct = rateOf(view_.rateLabel, sample.summary);
    samples.push_back(point);

    const std::string address = detailValue(sample.detail, "address");
    const std::string fallback = detailValue(sample.detail, "fallback");
    std::string family;
    bool fake = false;
    if (!address.empty()) {
        family = detailValue(sample.detail, "family");
        if (family.empty()) family = familyOfAddress(address);
        const QHostAddress parsed(QString::fromStdString(address));
        // Text that does not parse as an address gives a null QHostAddress and is not tested for a
        // fake IP.
        fake = !parsed.isNull() && isClashFakeIp(parsed);
    }

    publish(view_.with([&](ProbeView& v) {
        v.phase = phaseFor(sample.status);
        v.note = sample.note;
        // A sample without details of its own shows those of its summary.
        v.detail = sample.detail.empty() ? sample.summary.detail : sample.detail;
        v.summary = sample.summary;
        v.samples = std::move(samples);
        v.banner.reset();
        v.elapsed = elapsedNow();
        // A sample that names no address leaves the last used one standing, so a timeout does not
        // wipe it from the view.
        if (!address.empty()) {
            v.usedAddress = address;
            v.usedFamily = family;
            v.usedIsFake = fake;
        }
        if (!address.empty() || !fallback.empty()) {
            v.tryingAddress.reset();
            v.tryingFamily.reset();
        }
        if (!fallback.empty()) v.fallbackText = fallback;
        // Set anew by each sample, and only for runs on a node; it clears as soon as the node
        // reports an address.
        v.addressUnreported = remoteRun_ && address.empty();
    }));
}

void ProbeController::finish(int e, const std::string& phase, std::optional<std::string> banner) {
    // The first ending wins: a run that was stopped, replaced or already finished is left as it
    // was published.
    if (epoch_ != e || !view_.running) return;
    stopStopwatch();
    cancelTick();
    const QDateTime now = QDateTime::currentDateTime();
    // Taken from view_ before the publish below, so it holds the results up to the last accepted
    // sample.
    auto report = snapshot(now);
    publish(view_.with([&](ProbeView& v) {
        v.running = false;
        v.phase = phase;
        if (banner) v.banner = std::move(banner);
        v.elapsed = elapsedNow();
        v.endedAt = now;
        v.report = std::move(report);
    }));
}

void ProbeController::rejectSetup(const std::string& message, std::optional<int> e) {
    // Without a number the call applies at once, as for the helper check made before a run has its
    // epoch.
    if (e && *e != epoch_) return;
    stopStopwatch();
    cancelTick();
    publish(view_.with([&](ProbeView& v) {
        v.running = false;
        v.phase = "无法开始";
        v.banner = message;
        v.note.clear();
        v.detail.clear();
        v.summary = ProbeSummary::empty();
        v.samples.clear();
        // Set to zero outright, because the halted stopwatch may hold the time spent before the
        // failure.
        v.elapsed = std::chrono::milliseconds(0);
        v.report.reset();
        v.tryingAddress.reset();
        v.tryingFamily.reset();
    }));
}

std::optional<SessionReport> ProbeController::snapshot(const QDateTime& endedAt) const {
    // No run has got as far as its start time yet, so there is nothing to report.
    if (!startedAt_) return std::nullopt;
    SessionReport report;
    report.startedAt = *startedAt_;
    report.endedAt = endedAt;
    report.elapsed = elapsedNow();
    report.targetLabel = view_.targetLabel;
    report.profileLabel = view_.profileLabel;
    report.sourceLabel = view_.sourceLabel;
    report.runProfileId = view_.runProfileId;
    report.summary = view_.summary;
    report.resolved = view_.resolved;
    report.usedAddress = view_.usedAddress;
    report.usedFamily = view_.usedFamily;
    report.fallbackText = view_.fallbackText;
    report.addressUnreported = view_.addressUnreported;
    report.usedIsFake = view_.usedIsFake;
    return report;
}

}  // namespace tw::app
