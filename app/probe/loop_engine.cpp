// One local run: the loop, resolution, selection, connecting and closing.
#include "app/probe/loop_engine.hpp"

#include <QNetworkProxy>

#include "app/metrics/name_lookup.hpp"
#include "app/metrics/sample_book.hpp"
#include "app/models/address_family.hpp"
#include "app/probe/address_stamps.hpp"
#include "app/probe/http_helper_session.hpp"
#include "app/probe/probe_errors.hpp"
#include "core/reply_check.hpp"
#include "core/selection_ledger.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace st = core::status;
namespace kd = core::kind;
using core::outcomeOf;

// Runs one probing session from the first lookup to the final close. run() repeats once(), which
// lets dispatch() pick the prober and turns a SocketError into a classified outcome. Outcomes of
// datagram profiles then pass through candidate selection before they are delivered. The cached
// list from addresses() feeds both openTcp(), which walks the candidates on each call, and
// datagram(), which keeps one socket for the picker's current candidate. Waiting steps share wake_
// and compare closeCount_ with the value they saved, so close() can end them before their
// deadline.
std::uint64_t unixMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool usesDatagram(const std::string& profileId) {
    return core::isDatagramProfile(profileId);
}

namespace {

const char* const noFamilyLeft = "解析到的地址都不在已打开的地址族里";

// The resolver's failure as the socket error a lookup gives.
std::string lookupFailure(const std::string& message) {
    // Only a match at position 0 counts. With a prefix "P", the message "no host" becomes "P: no
    // host", while "P: no host" is returned unchanged.
    const std::string_view prefix = errHostLookup.text;
    return message.rfind(prefix, 0) == 0 ? message : std::string(prefix) + ": " + message;
}

std::string addressText(const QHostAddress& address) {
    return address.toString().toStdString();
}

}  // namespace

LoopEngine::LoopEngine(ProbeLoop::AddressCallback onAddress, ProbeLoop::ResolvedCallback onResolved)
    : resolver([](std::string host) { return lookupAll(std::move(host), lookupLimit); }),
      onAddress_(std::move(onAddress)),
      onResolved_(std::move(onResolved)),
      clientId_(unixMicros()) {}

// run() holds a shared pointer to the engine, so this cannot happen while a run's coroutine frame
// still exists.
LoopEngine::~LoopEngine() {
    close();
}

// The flag is tested first, so the stop callback is not called once the owner is gone. An empty
// callback counts as not stopped.
bool LoopEngine::stopped() const {
    return abandoned_ || (isStopped_ && isStopped_());
}

void LoopEngine::setFamilies(bool allowIPv4, bool allowIPv6) {
    allowIPv4_ = allowIPv4;
    allowIPv6_ = allowIPv6;
}

// The count advances before the poke, so a step that wakes up sees the change. Calling this again
// is harmless because the members are emptied first. It does not make stopped() true, and the
// address cache, picker and ledger stay as they are.
void LoopEngine::close() {
    ++closeCount_;
    if (auto helper = std::exchange(helper_, nullptr)) helper->close();
    dropTcp();
    dropUdp();
    wake_.poke();
}

void LoopEngine::abandon() {
    // Set before close(), so that steps woken by it already see stopped() as true and make no more
    // callbacks.
    abandoned_ = true;
    close();
}

// A prober may still hold its own pointer to the pipe. The pipe is closed underneath it, which
// ends its wait, and the object lives until that pointer goes.
void LoopEngine::dropTcp() {
    if (auto pipe = std::exchange(tcpPipe_, nullptr)) pipe->close();
}

void LoopEngine::dropUdp() {
    if (auto pipe = std::exchange(udpPipe_, nullptr)) pipe->close();
}

// Only the latest address is remembered: A, A, B, A is reported as A, B, A.
void LoopEngine::announce(const QHostAddress& address) {
    if (announced_ && announced_->toString() == address.toString()) return;
    announced_ = address;
    if (!abandoned_ && onAddress_) onAddress_(address);
}

// The cached list is already filtered by family, so a later setFamilies() does not change it.
QCoro::Task<LoopEngine::Addresses> LoopEngine::addresses(const std::string& target) {
    // Copies: QCoro moves whatever lvalue a coroutine returns, members included.
    if (addressesCache_) co_return Addresses(*addressesCache_);
    auto found = co_await resolver(target);
    if (!found) throw SocketError(lookupFailure(found.error().message()));
    Addresses usable = filterAddresses(*found, allowIPv4_, allowIPv6_);
    if (usable.empty()) throw SocketError(noFamilyLeft);
    // Stored only after both checks have passed. A failed lookup therefore leaves the cache empty,
    // and the next probe resolves again.
    addressesCache_ = usable;
    if (!abandoned_ && onResolved_) onResolved_(usable);
    co_return usable;
}

// The picker is created on the first call and kept, so its position carries over from probe to
// probe. The same pipe is returned until the current candidate changes or the pipe is dropped.
QCoro::Task<std::shared_ptr<UdpPipe>> LoopEngine::datagram(const ProbeRequest& request) {
    if (!picker_) {
        auto candidates = co_await addresses(request.target);
        auto picker = EndpointPicker::create(std::move(candidates));
        if (!picker) throw SocketError(noFamilyLeft);  // addresses() never gives an empty list
        picker_.emplace(std::move(picker).value());
    }
    const QHostAddress wanted = picker_->current();
    if (udpPipe_ && udpPipe_->address().toString() == wanted.toString())
        co_return std::shared_ptr<UdpPipe>(udpPipe_);
    dropUdp();
    auto socket = std::make_unique<QUdpSocket>();
    // Without this, Qt could apply the application's proxy and the probe would no longer go
    // straight to the target.
    socket->setProxy(QNetworkProxy::NoProxy);
    const bool v4 = wanted.protocol() == QAbstractSocket::IPv4Protocol;
    // The wildcard address must be of the target's family for the socket to send there. Port 0
    // lets the system choose a free local port.
    if (!socket->bind(
            v4 ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(QHostAddress::AnyIPv6), 0))
        throw SocketError::of(*socket);
    udpPipe_ = std::make_shared<UdpPipe>(std::move(socket), wanted);
    announce(wanted);
    co_return std::shared_ptr<UdpPipe>(udpPipe_);
}

// The result has three forms: a socket on success, an error when the socket reported one, or
// neither after a time-out or a close.
QCoro::Task<LoopEngine::ConnectAttempt> LoopEngine::connectTcp(const QHostAddress& address,
                                                               int port,
                                                               std::chrono::nanoseconds timeout) {
    ConnectAttempt attempt;
    auto socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    bool connected = false;
    SteadyClock::time_point connectedAt;
    const int closes = closeCount_;
    const auto start = SteadyClock::now();
    const auto deadline = start + timeout;
    {
        QObject context;  // the connections below end with this block
        QObject::connect(socket.get(), &QTcpSocket::connected, &context, [&] {
            // Taken inside the signal handler, so the delay until the coroutine resumes is not
            // counted as connect time.
            connectedAt = SteadyClock::now();
            connected = true;
            wake_.poke();
        });
        QObject::connect(socket.get(), &QTcpSocket::errorOccurred, &context, [&] {
            if (!attempt.error) attempt.error = SocketError::of(*socket);
            wake_.poke();
        });
        // Started only after both handlers are in place, so an immediate failure is not missed.
        socket->connectToHost(address, static_cast<quint16>(port));
        // wake_ is shared, so a wake-up alone proves nothing and every condition is tested again.
        while (!connected && !attempt.error && closeCount_ == closes &&
               SteadyClock::now() < deadline)
            co_await wake_.until(deadline);
    }
    // An error that arrives after the connected signal but before this step resumes still makes
    // the attempt a failure.
    if (connected && !attempt.error) {
        attempt.took = connectedAt - start;
        attempt.socket = std::move(socket);
    } else {
        // The failure the socket reported stays; a time-out or a close has none.
        socket->abort();
    }
    co_return attempt;
}

// Candidates are tried one after another and each gets the full timeout: three silent addresses at
// 2 s each take about 6 s. Lookup failures are returned as an outcome, not thrown.
QCoro::Task<TcpOpen> LoopEngine::openTcp(const ProbeRequest& request) {
    TcpOpen open;
    Addresses candidates;
    std::optional<SocketError> lookupError;
    try {
        candidates = co_await addresses(request.target);
    } catch (const SocketError& e) {
        lookupError = e;
    }
    if (lookupError) {
        open.failure = classifySocket(*lookupError);
        co_return open;
    }
    std::vector<std::string> failures;
    std::optional<SocketError> lastError;
    for (const QHostAddress& candidate : candidates) {
        // A stop during one attempt prevents the next connection. run() recognises this note and
        // ends without delivering the outcome.
        if (stopped()) {
            open.failure = outcomeOf(st::timeout, kd::connect, "已停止");
            co_return open;
        }
        announce(candidate);
        ConnectAttempt attempt = co_await connectTcp(candidate, request.port, request.timeout);
        const std::string label = familyText(candidate) + " " + addressText(candidate) + "：";
        if (attempt.socket) {
            if (!failures.empty()) {
                open.fallback = "候选未连通：" + core::join(failures, "；") + "。已改用 " +
                                addressText(candidate) + "（" + familyText(candidate) +
                                "）。这些失败没有计入正式丢包或失败率。";
            }
            open.socket = std::move(attempt.socket);
            open.address = candidate;
            open.connectTime = attempt.took;
            // If two candidates fail and the third connects, this is 2, and connectTime covers the
            // third alone.
            open.failed = static_cast<int>(failures.size());
            co_return open;
        }
        // Overwritten even when there is no error. If the first candidate is refused and the last
        // one times out, the overall failure is a time-out.
        lastError = attempt.error;
        failures.push_back(label + (attempt.error ? classifySocket(*attempt.error).Note
                                                  : std::string("连接超时")));
    }
    core::Outcome failure =
        lastError ? classifySocket(*lastError) : outcomeOf(st::timeout, kd::connect, "连接超时");
    const std::string tried = core::join(failures, "；");
    // With a single failed candidate the more specific note from its own failure is kept; the
    // detail is attached either way.
    if (failures.size() >= 2) failure.Note = "没有地址连通。" + tried;
    failure.Detail = std::make_shared<const core::Detail>(
        core::Detail{{"fallback", "已尝试 " + tried + "。没有地址连通，这次记为失败。"}});
    open.failure = std::move(failure);
    co_return open;
}

// An unknown profile gives an ordinary error outcome, so the run goes on and reports it at each
// interval.
QCoro::Task<core::Outcome> LoopEngine::dispatch(const ProbeRequest& request) {
    const std::string& id = request.profileId;
    if (id == "tw-tcp") co_return co_await twTcp(request);
    if (id == "tw-udp") co_return co_await twUdp(request);
    if (id == "tcp-connect") co_return co_await tcpConnect(request);
    if (id == "udp-generic" || id == "custom-udp") co_return co_await udpQuery(request);
    if (id == "dns") co_return co_await dns(request);
    if (id == "minecraft-java") co_return co_await java(request);
    if (id == "minecraft-bedrock") co_return co_await bedrock(request);
    if (id == "http") co_return co_await httpProbe(request);
    co_return outcomeOf(st::error, kd::query, "不支持的探测类型");
}

// Only SocketError is handled here; other exceptions travel on to run(), where they end the run.
QCoro::Task<std::optional<core::Outcome>> LoopEngine::once(const ProbeRequest& request) {
    std::optional<core::Outcome> outcome;
    std::optional<SocketError> failure;
    try {
        outcome = co_await dispatch(request);
    } catch (const SocketError& e) {
        failure = e;
    }
    if (outcome) {
        // Done before run() can move the picker and drop this pipe. The pipe may already be gone
        // if close() ran during the probe.
        if (udpPipe_ && usesDatagram(request.profileId))
            outcome = stampAddress(std::move(*outcome), udpPipe_->address());
        co_return outcome;
    }
    // Closing the sockets can itself cause the error, so a failure during a stop is not reported
    // as a sample.
    if (stopped()) co_return std::nullopt;
    co_return classifySocket(*failure);
}

QCoro::Task<void> LoopEngine::pause(std::chrono::nanoseconds duration) {
    const auto until = SteadyClock::now() + duration;
    const int closes = closeCount_;
    while (!stopped() && closeCount_ == closes && SteadyClock::now() < until)
        co_await wake_.until(until);
}

QCoro::Task<void> LoopEngine::run(ProbeLoop::StopCheck isStopped,
                                  ProbeLoop::SampleCallback onSample, ProbeRequest request) {
    // The run's frame keeps the engine alive, whatever happens to the ProbeLoop meanwhile.
    auto self = shared_from_this();
    isStopped_ = std::move(isStopped);
    SampleBook book(request.profileId);
    setFamilies(request.allowIPv4, request.allowIPv6);
    auto deliver = [&](const core::Outcome& outcome) {
        book.add(outcome);
        if (!abandoned_ && onSample) onSample(book.sample(outcome));
    };
    std::exception_ptr failure;
    try {
        // A refused target yields exactly one error outcome, with no lookup and no loop.
        if (auto refusal = familyRefusal(request.target, allowIPv4_, allowIPv6_)) {
            deliver(outcomeOf(st::error, kd::query, *refusal));
        } else {
            const bool datagramProfile = usesDatagram(request.profileId);
            while (!stopped()) {
                const auto start = SteadyClock::now();
                std::optional<core::Outcome> outcome = co_await once(request);
                if (stopped() || !outcome || outcome->Note == "已停止") break;
                // A missing or failed helper ends the run with an exception instead of yielding
                // the same error at every interval. Other HTTP errors are delivered as samples.
                if (request.profileId == "http" && outcome->Status == st::error &&
                    (outcome->Note == helperMissingMessage || outcome->Note == helperFailedMessage))
                    throw LocalHttpHelperException(outcome->Note);
                std::vector<core::Outcome> commit;
                // There is no picker yet when the lookup failed, so such an outcome skips
                // selection and is delivered directly.
                if (datagramProfile && picker_) {
                    if (!ledger_) ledger_.emplace(static_cast<int>(picker_->candidates().size()));
                    SelectionRound round =
                        selectDatagramRound(*picker_, *ledger_, std::move(*outcome));
                    // The old pipe goes together with its unread datagrams, so late replies from
                    // the previous candidate cannot reach the next probe.
                    if (round.changed) {
                        dropUdp();
                        announce(picker_->current());
                    }
                    // Nothing to commit: the next candidate is tried at once.
                    if (round.decision.outcomes.empty()) continue;
                    commit = std::move(round.decision.outcomes);
                } else {
                    commit.push_back(std::move(*outcome));
                }
                for (const auto& o : commit) deliver(o);
                // The interval runs from probe start to probe start. At 1000 ms, a 300 ms probe is
                // followed by a 700 ms pause; a 1200 ms probe leaves -200 ms, so the next starts
                // at once.
                const auto remaining = request.interval - (SteadyClock::now() - start);
                if (stopped() || remaining < std::chrono::microseconds(1)) continue;
                co_await pause(remaining);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception was only stored above, so that everything is closed on both paths before the
    // caller sees it.
    close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tw::app
