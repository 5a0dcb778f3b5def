// The client of one job on a probe node (directly or through a center): create the job, follow
// its sample stream, delete it; and the node's self-description.
#pragma once

#include <qcoro/qcorotask.h>
#include <functional>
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

class RemoteProbe {
  public:
    using StopCheck = std::function<bool()>;
    using ResolvedCallback = std::function<void(const std::vector<ResolvedAddress>&)>;
    using SampleCallback = std::function<void(const ProbeSample&)>;

    RemoteProbe();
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

    // (the implementation adds its private members below)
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
