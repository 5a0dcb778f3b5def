// The probe node: bounded probe jobs for remote clients, checked against fixed limits, paced
// node-wide, each streaming its samples with running statistics to one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"
#include "server/node/paced.hpp"
#include "server/node/records.hpp"
#include "server/node/sample_queue.hpp"
#include "server/probes/job_spec.hpp"
#include "server/probes/prober.hpp"
#include "server/safety/safety.hpp"

namespace tw::server {

// The node's fixed caps. Not configurable: every node runs with defaultLimits.
struct Limits {
    int MaxJobs = 0;                          // jobs running at the same time
    std::chrono::nanoseconds MaxDuration{0};  // longest job
    std::chrono::nanoseconds MinInterval{0};  // shortest interval between probes of one job
    int MaxProbePerSec = 0;                   // probes per second, all jobs together
    int MaxBytesPerSec = 0;                   // probe bytes per second, all jobs together
    int MaxPacket = 0;                        // largest packet size and custom payload
};

inline constexpr Limits defaultLimits{
    4, std::chrono::seconds(120), std::chrono::milliseconds(200), 20, 262144, 1400};

// How long a new job waits for its first stream reader before it is stopped.
inline constexpr auto attachWindow = std::chrono::seconds(15);
// Samples buffered per job for its stream reader.
inline constexpr size_t eventsRoom = 64;

// A fired-once signal that tasks on any thread can wait for.
class Signal {
  public:
    void fire() const { ctx_.cancel(); }
    bool fired() const { return ctx_.cancelled(); }
    // Ends when the signal fires.
    const Context& context() const { return ctx_; }

  private:
    Context ctx_;
};

// One running job, shared by its run task, its attach-deadline task, the expiry task and the
// request handlers.
struct probeJob {
    std::string id;
    std::chrono::system_clock::time_point expires;  // start + duration, for the creation answer
    Context::Clock::time_point expiresMono;         // the same on the steady clock, for reap
    Context ctx;                                    // the job's own context; cancel ends the job
    SampleQueue events{eventsRoom};
    Signal attach;
    std::once_flag attachOnce;
    std::mutex mu;                  // guards last
    std::optional<sampleMsg> last;  // the latest sample
    std::once_flag once;
    Signal done;

    void cancel() const { ctx.cancel(); }
    // Closes the sample queue (the reader sees the end) and fires done; once.
    void finish();
    // Fires attach; once.
    void markAttached();
    // A copy of the latest sample taken under the job's lock.
    std::optional<sampleMsg> latest();
    void setLast(const sampleMsg& s);
};

// A refused creation request, or the job specification it asks for.
struct Prepared {
    std::optional<jobSpec> spec;
    std::optional<apiError> error;

    bool ok() const { return spec.has_value(); }
};

class Node : public std::enable_shared_from_this<Node> {
  public:
    // Use newNode.
    Node(asio::any_io_executor ex, std::string token, bool allowPrivate,
         std::vector<IPNet> extraNets, server::Limits limits);

    std::string Token;  // empty: no token
    bool AllowPrivate = false;
    std::vector<IPNet> ExtraNets;
    const server::Limits Limits;
    std::shared_ptr<server::Resolver> Resolver;  // null: the system resolver
    std::string CenterKey;                       // empty: center credentials not accepted
    std::string ServerID;

    // No node token and no center key: anyone may start jobs.
    bool Public() const { return Token.empty() && CenterKey.empty(); }

    // Checks and clamps a creation request and resolves its target under the safety rules.
    awaitable<Prepared> prepare(const Context& ctx, const createReq& req) const;

    // Creates the prober and starts the job's run and attach-deadline tasks. The caller holds
    // a job token (tryTake) and gives it back when this fails.
    core::Result<std::shared_ptr<probeJob>> start(jobSpec spec);

    // The running job with this id, or null.
    std::shared_ptr<probeJob> get(const std::string& id);
    // Ends the job when it is running; stopping is asynchronous and harmless twice.
    bool Stop(const std::string& id);
    // Ends every running job, as at shutdown.
    void StopAll();

    // One job token without waiting; false when MaxJobs jobs hold one.
    bool tryTake();
    void giveBack();

    // Jobs currently in the map.
    size_t running();

    // Node-wide pacing of every job's probes.
    paced& pace() { return pace_; }

    // How long a job waits for a stream reader; shortened only by tests.
    std::chrono::nanoseconds attachAfter = attachWindow;

  private:
    friend std::shared_ptr<Node> newNode(asio::any_io_executor ex, std::string token,
                                         bool allowPrivate, std::vector<IPNet> extraNets,
                                         server::Limits limits);

    static awaitable<void> run(std::shared_ptr<Node> self, std::shared_ptr<probeJob> job,
                               std::unique_ptr<prober> p, jobSpec spec);
    static awaitable<void> attachDeadline(std::shared_ptr<Node> self,
                                          std::shared_ptr<probeJob> job);
    static awaitable<void> reap(std::weak_ptr<Node> self);
    // The end of a job's run task: close the prober, finish, leave the map, give back the token.
    void cleanup(const std::shared_ptr<probeJob>& job, prober& p);

    asio::any_io_executor ex_;
    std::mutex mu_;  // guards jobs_
    std::map<std::string, std::shared_ptr<probeJob>> jobs_;
    std::counting_semaphore<1024> sem_;
    paced pace_;
};

// A node with its expiry task running. A MaxJobs of 0 or less means defaultLimits.
std::shared_ptr<Node> newNode(asio::any_io_executor ex, std::string token, bool allowPrivate,
                              std::vector<IPNet> extraNets, server::Limits limits = defaultLimits);

// Payload hex: surrounding white space and inner spaces removed, pairs of digits of either case.
core::Result<std::vector<uint8_t>> decodeHex(std::string_view text);

// 16 bytes from the secure random source as 32 lowercase hex digits.
core::Result<std::string> newID();
// Whether `id` has the form newID gives every job.
bool issuedID(std::string_view id);

}  // namespace tw::server
