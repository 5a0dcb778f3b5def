// Job life on the node: start, the paced run loop, the attach deadline, stop and expiry.
#include "server/node/node.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "core/hex.hpp"
#include "core/sample_book.hpp"
#include "server/common/log.hpp"
#include "server/metrics/metrics.hpp"
#include "server/probes/prober.hpp"
#include "server/selection/selection.hpp"

namespace tw::server {

void probeJob::finish() {
    std::call_once(once, [this] {
        events.close();
        done.fire();
    });
}

void probeJob::markAttached() {
    std::call_once(attachOnce, [this] { attach.fire(); });
}

std::optional<sampleMsg> probeJob::latest() {
    std::lock_guard lock(mu);
    return last;
}

void probeJob::setLast(const sampleMsg& s) {
    std::lock_guard lock(mu);
    last = s;
}

namespace {

metrics::Gauge& runningJobs() {
    static metrics::Gauge& g =
        metrics::registry().gauge("tidewell_node_jobs_running", "Probe jobs running on the node.");
    return g;
}

// "expired" when the job's time ran out, "stopped" when it was stopped (by its client, or for
// want of a reader), "error" when it failed.
void countEnded(std::string_view reason) {
    metrics::registry()
        .counter("tidewell_node_jobs_ended_total", "Probe jobs ended, by reason.",
                 {{"reason", std::string(reason)}})
        .inc();
}

}  // namespace

Node::Node(asio::any_io_executor ex, std::string token, bool allowPrivate,
           std::vector<IPNet> extraNets, server::Limits limits)
    : Token(std::move(token)),
      AllowPrivate(allowPrivate),
      ExtraNets(std::move(extraNets)),
      Limits(limits.MaxJobs <= 0 ? defaultLimits : limits),
      ex_(std::move(ex)),
      sem_(std::min(Limits.MaxJobs, 1024)),
      pace_(Limits.MaxProbePerSec, Limits.MaxBytesPerSec) {
    runningJobs();  // shown from the start, not from the first job
}

std::shared_ptr<Node> newNode(asio::any_io_executor ex, std::string token, bool allowPrivate,
                              std::vector<IPNet> extraNets, server::Limits limits) {
    auto node =
        std::make_shared<Node>(ex, std::move(token), allowPrivate, std::move(extraNets), limits);
    asio::co_spawn(asio::make_strand(ex), Node::reap(node), asio::detached);
    return node;
}

bool Node::tryTake() {
    return sem_.try_acquire();
}

void Node::giveBack() {
    sem_.release();
}

size_t Node::running() {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

std::shared_ptr<probeJob> Node::get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

bool Node::Stop(const std::string& id) {
    auto job = get(id);  // the lock is not held while cancelling
    if (!job) return false;
    job->cancel();
    return true;
}

void Node::StopAll() {
    std::vector<std::shared_ptr<probeJob>> jobs;
    {
        std::lock_guard lock(mu_);  // not held while cancelling
        for (const auto& [id, job] : jobs_) jobs.push_back(job);
    }
    for (const auto& job : jobs) job->cancel();
}

core::Result<std::string> newID() {
    std::array<uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return core::Error("secure random source failed");
    }
    return core::encodeHex(b);
}

bool issuedID(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {

awaitable<core::Status> paceAttempt(std::weak_ptr<Node> weak, Context ctx, int packetSize) {
    // The job's run task holds its node while it probes.
    auto node = weak.lock();
    if (!node) co_return core::Status{};
    co_return co_await node->pace().wait(ctx, packetSize);
}

}  // namespace

core::Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
    return core::decodeHex(text, core::Side::server);
}

core::Result<std::shared_ptr<probeJob>> Node::start(jobSpec spec) {
    // An http probe may connect many times (every address, every redirect): each connection
    // after its first takes a slot of the node's pace as a probe of its own would.
    spec.HTTP.PaceAttempt = [node = weak_from_this(), size = spec.PacketSize](const Context& c) {
        return paceAttempt(node, c, size);
    };
    auto made = newProber(spec);
    if (!made) return made.error();
    std::unique_ptr<prober> p = std::move(made).value();
    auto id = newID();
    if (!id) {
        (void)p->Close();
        return id.error();
    }
    auto job = std::make_shared<probeJob>();
    job->id = *id;
    // A context of its own: the job outlives the request that created it.
    job->ctx = Context().withTimeout(spec.Duration);
    job->expiresMono = *job->ctx.deadline();
    job->expires = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(spec.Duration);
    {
        std::lock_guard lock(mu_);
        jobs_[job->id] = job;
    }
    runningJobs().add(1);
    auto strand = asio::make_strand(ex_);
    auto self = shared_from_this();
    asio::co_spawn(strand, run(self, job, std::move(p), std::move(spec)), asio::detached);
    asio::co_spawn(strand, attachDeadline(self, job), asio::detached);
    return job;
}

void Node::cleanup(const std::shared_ptr<probeJob>& job, prober& p) {
    (void)p.Close();
    job->finish();
    {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(job->id);
        if (it != jobs_.end() && it->second == job) jobs_.erase(it);
    }
    giveBack();
}

awaitable<void> Node::run(std::shared_ptr<Node> self, std::shared_ptr<probeJob> job,
                          std::unique_ptr<prober> p, jobSpec spec) {
    const Context& jobCtx = job->ctx;
    bool failed = false;
    try {
        core::SampleBook book(spec.Profile);
        int64_t seq = 0;
        jobSelection selection(spec);
        while (true) {
            if (!co_await self->pace_.wait(jobCtx, spec.PacketSize)) break;
            const auto roundStart = Context::Clock::now();
            const auto budget = selection.budget();
            selection.beforeProbe();
            // A context of the probe's own that the job's end reaches, subscribed only for the
            // probe's length so a long job does not collect one subscription per round.
            Context probeCtx = Context().withTimeout(budget);
            if (auto d = jobCtx.deadline()) probeCtx = probeCtx.withDeadline(*d);
            const uint64_t sub = jobCtx.onCancel([probeCtx] { probeCtx.cancel(); });
            core::Outcome outcome = co_await p->Probe(probeCtx);
            jobCtx.unsubscribe(sub);
            probeCtx.cancel();         // nothing the prober left behind keeps running
            if (jobCtx.done()) break;  // a stopped job books nothing more

            auto step = selection.afterProbe(std::move(outcome));
            if (step.commit.empty()) continue;  // still selecting: next candidate at once

            for (const auto& o : step.commit) {
                book.add(o);
                ++seq;
                sampleMsg msg;
                msg.Seq = seq;
                msg.Status = o.Status;
                msg.Kind = o.Kind;
                msg.Note = o.Note;
                msg.Detail = o.Detail;
                msg.Summary = book.summary();
                if (o.HasRtt) msg.RttMs = o.rttMs();
                if (book.jitter().has && o.Status == core::status::ok) {
                    msg.JitterMs = book.jitter().value;
                }
                job->setLast(msg);
                // Blocks while the reader lags: a stalled reader holds the job back.
                (void)co_await job->events.put(jobCtx, std::move(msg));
            }

            const auto elapsed = Context::Clock::now() - roundStart;
            if (elapsed < spec.Interval) {
                if (!co_await jobCtx.sleep(spec.Interval - elapsed)) break;
            } else if (jobCtx.done()) {
                break;
            }
        }
    } catch (const std::exception& e) {
        logLine(std::string("job ended by an internal error: ") + e.what());
        failed = true;
    }
    const ContextError why = jobCtx.err();
    countEnded(failed                                  ? "error"
               : why == ContextError::deadlineExceeded ? "expired"
               : why == ContextError::canceled         ? "stopped"
                                                       : "error");
    runningJobs().add(-1);
    self->cleanup(job, *p);
}

awaitable<void> Node::attachDeadline(std::shared_ptr<Node> self, std::shared_ptr<probeJob> job) {
    // Whichever comes first: a reader attaches, the job finishes, or the window passes.
    Context either;
    const uint64_t a = job->attach.context().onCancel([either] { either.cancel(); });
    const uint64_t d = job->done.context().onCancel([either] { either.cancel(); });
    const bool timedOut = co_await either.sleep(self->attachAfter);
    job->attach.context().unsubscribe(a);
    job->done.context().unsubscribe(d);
    if (timedOut) self->Stop(job->id);
}

awaitable<void> Node::reap(std::weak_ptr<Node> weak) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tick(ex);
    auto next = Context::Clock::now();
    while (true) {
        next += std::chrono::seconds(1);
        tick.expires_at(next);
        co_await tick.async_wait(asTuple);
        auto self = weak.lock();
        if (!self) co_return;
        std::vector<std::string> expired;
        const auto now = Context::Clock::now();
        {
            std::lock_guard lock(self->mu_);
            for (const auto& [id, job] : self->jobs_) {
                if (job->expiresMono < now) expired.push_back(id);
            }
        }
        for (const auto& id : expired) self->Stop(id);
    }
}

}  // namespace tw::server
