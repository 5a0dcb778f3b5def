// The one object through which the screens run probes: validates the configuration, runs the
// probe here or on a node, and publishes the state of the run as an immutable view.
#pragma once

#include <qcoro/qcorotask.h>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/json.hpp"
#include "app/models/session_config.hpp"
#include "app/probe/probe_view.hpp"

namespace tw::app {

class ProbeLoop;
class RemoteProbe;

class ProbeController : public QObject {
    Q_OBJECT

  public:
    explicit ProbeController(QObject* parent = nullptr);
    ~ProbeController() override;

    const ProbeView& view() const { return view_; }
    // A run is being started or is in progress (until its start returns).
    bool starting() const { return starting_; }

    // Runs one probe session; returns when it has ended or was refused. `echoToken` is the
    // text of the echo token field, `authToken` the node's (or its center's) token or "".
    QCoro::Task<void> start(SessionConfig config, std::string echoToken, std::string authToken);
    // Ends the current run (a remote job is deleted on its node).
    QCoro::Task<void> stop();
    // Cancels the ticker and releases the listeners.
    void dispose();

  Q_SIGNALS:
    void changed();

  private:
    void publish(ProbeView view);
    void armTick(int e);
    void cancelTick();
    void accept(int e, const ProbeSample& sample);
    void finish(int e, const std::string& phase, std::optional<std::string> banner = {});
    void rejectSetup(const std::string& message, std::optional<int> e = {});
    std::optional<SessionReport> snapshot(const QDateTime& endedAt) const;
    std::chrono::milliseconds elapsedNow() const;
    void startStopwatch();
    void stopStopwatch();

    ProbeView view_;
    QElapsedTimer stopwatch_;
    std::chrono::milliseconds frozenElapsed_{0};
    bool stopwatchRunning_ = false;
    std::shared_ptr<ProbeLoop> loop_;
    std::shared_ptr<RemoteProbe> remote_;
    std::string authToken_;
    int epoch_ = 0;
    int runCount_ = 0;
    bool starting_ = false;
    bool remoteRun_ = false;
    std::optional<QDateTime> startedAt_;
    std::unique_ptr<QTimer> ticker_;
    bool disposed_ = false;
    // Cleared when the controller goes; suspended steps of a run check it before going on.
    std::shared_ptr<bool> alive_;
};

// Short state word for a sample's status.
std::string phaseFor(std::string_view status);
// The message when the echo token cannot be sent with this profile, or none.
std::optional<std::string> echoProblem(std::string_view profileId, std::string_view echoToken);
// The node API path for creating jobs of this configuration.
std::string jobsPath(const SessionConfig& config);
// The "http" object of a remote job.
Json httpJson(const SessionConfig& config);

}  // namespace tw::app
