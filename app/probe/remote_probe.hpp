// The client of one job on a probe node (directly or through a center): create the job, follow
// its sample stream, delete it; and the node's self-description.
#pragma once

#include <qcoro/qcorotask.h>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metrics/probe_summary.hpp"
#include "app/models/json.hpp"
#include "app/probe/resolved_address.hpp"

namespace tw::app {

// The body of a job request; keys are written in field order.
struct ProbeBody {
    std::string target;
    int port = 0;
    std::string profile;
    int intervalMs = 0;
    int timeoutMs = 0;
    int durationSec = 0;
    int packetSize = 0;
    std::string echoToken;
    std::string dnsName;
    std::string payloadHex;
    std::string expectHex;
    bool allowIPv4 = true;
    bool allowIPv6 = true;
    std::optional<Json> http;  // only for profile `http`

    Json toJson() const;
};

// A node's self-description from GET /v1/info.
struct NodeInfo {
    std::string visibility;
    bool authRequired = false;
    std::vector<std::string> profiles;
    bool ipFamily = false;
};

class HttpCall;
class HttpClient;

class RemoteProbe {
  public:
    using StopCheck = std::function<bool()>;
    using ResolvedCallback = std::function<void(const std::vector<ResolvedAddress>&)>;
    using SampleCallback = std::function<void(const ProbeSample&)>;

    // The time limits and the event size bound of one run; tests and benchmarks shorten them.
    struct Limits {
        std::chrono::milliseconds createWithin{15000};  // the job's creation answer
        std::chrono::milliseconds streamWithin{20000};  // the stream's headers
        std::chrono::milliseconds deleteWithin{15000};  // the job's deletion answer
        std::size_t maxEventBytes = 1024 * 1024;        // one event of the stream, unfinished
    };

    RemoteProbe();
    explicit RemoteProbe(Limits limits);
    ~RemoteProbe();
    RemoteProbe(const RemoteProbe&) = delete;
    RemoteProbe& operator=(const RemoteProbe&) = delete;

    // Creates the job at `address` + `jobsPath`, streams its samples, and returns when the
    // stream ends with the node's end event or the run is stopped. Throws RemoteException with
    // the message for the user; the job is deleted before it returns or throws.
    QCoro::Task<void> run(std::string address, ProbeBody body, StopCheck isStopped,
                          std::string jobsPath, std::string token, ResolvedCallback onResolved,
                          SampleCallback onSample);

    // Deletes the job when one exists and was not deleted yet, and closes the connection.
    // Never throws.
    QCoro::Task<void> stop(std::string token);

  private:
    QCoro::Task<void> createAndStream(std::string address, ProbeBody body, StopCheck isStopped,
                                      std::string jobsPath, std::string token,
                                      ResolvedCallback onResolved, SampleCallback onSample);
    QCoro::Task<void> stream(const StopCheck& isStopped, const std::string& token,
                             const SampleCallback& onSample);
    QUrl jobUrl(const std::string& id, const char* suffix = "") const;

    Limits limits_;
    std::unique_ptr<HttpClient> client_;
    std::optional<std::string> jobId_;
    std::optional<QUrl> base_;
    std::string jobsPath_;
    HttpCall* streamCall_ = nullptr;  // the open stream, to end it from stop
    int deletions_ = 0;               // stops waiting for the node's answer to a deletion
};

// GET /v1/info of the node at `address`. Throws RemoteException for the failures with a message
// of their own.
QCoro::Task<NodeInfo> fetchNodeInfo(std::string address);

// Why this node cannot serve the requested profile or family switches, or none.
std::optional<std::string> remoteUpgradeMessage(const NodeInfo& info, bool allowIPv4,
                                                bool allowIPv6, std::string_view profileId);

// The "resolved" list of a job's creation answer.
std::vector<ResolvedAddress> readResolvedList(const Json& body);

}  // namespace tw::app
