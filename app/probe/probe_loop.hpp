// A run from this machine: one resolution, one probe at a time at the interval, datagram
// outcomes through endpoint selection, every committed outcome booked and handed on.
#pragma once

#include <qcoro/qcorotask.h>
#include <QHostAddress>
#include <functional>
#include <memory>
#include <vector>

#include "app/metrics/probe_summary.hpp"
#include "app/probe/probe_request.hpp"

namespace tw::app {

class LoopEngine;

class ProbeLoop {
  public:
    using AddressCallback = std::function<void(const QHostAddress&)>;
    using ResolvedCallback = std::function<void(const std::vector<QHostAddress>&)>;
    using StopCheck = std::function<bool()>;
    using SampleCallback = std::function<void(const ProbeSample&)>;

    ProbeLoop(AddressCallback onAddress, ResolvedCallback onResolved);
    ~ProbeLoop();
    ProbeLoop(const ProbeLoop&) = delete;
    ProbeLoop& operator=(const ProbeLoop&) = delete;

    // Probes until `isStopped` answers true. Throws LocalHttpHelperException when the HTTP
    // helper cannot run, and any other exception for a failure that ends the run; the sockets
    // and the helper are closed before it returns or throws.
    QCoro::Task<void> run(StopCheck isStopped, SampleCallback onSample, ProbeRequest request);

    // Closes the helper session, the kept TCP connection and the datagram socket; wakes a
    // waiting probe. Safe at any time and more than once.
    QCoro::Task<void> close();

  private:
    // Shared with the run's coroutine, which may outlive this object by one wake-up.
    std::shared_ptr<LoopEngine> engine_;
};

}  // namespace tw::app
