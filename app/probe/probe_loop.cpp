// ProbeLoop: the public face of one local run; the run's state lives in its engine.
#include "app/probe/probe_loop.hpp"

#include "app/probe/loop_engine.hpp"

namespace tw::app {

ProbeLoop::ProbeLoop(AddressCallback onAddress, ResolvedCallback onResolved)
    : engine_(std::make_shared<LoopEngine>(std::move(onAddress), std::move(onResolved))) {}

ProbeLoop::~ProbeLoop() {
    engine_->abandon();
}

QCoro::Task<void> ProbeLoop::run(StopCheck isStopped, SampleCallback onSample,
                                 ProbeRequest request) {
    return engine_->run(std::move(isStopped), std::move(onSample), std::move(request));
}

QCoro::Task<void> ProbeLoop::close() {
    engine_->close();
    co_return;
}

}  // namespace tw::app
