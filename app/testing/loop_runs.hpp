// Driving a local run from a test: the engine with an optional fixed list of addresses in
// place of the resolver, stopped after a number of samples, everything it reported collected.
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/probe/loop_engine.hpp"

namespace tw::app::testing {

struct RunRecord {
    std::vector<ProbeSample> samples;
    std::vector<std::string> announced;
    std::vector<std::vector<std::string>> resolved;
    int lookups = 0;
    std::exception_ptr error;

    const ProbeSample& last() const { return samples.back(); }
    std::string errorText() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// What a task threw, if anything.
struct Caught {
    std::exception_ptr error;
};

inline QCoro::Task<Caught> captured(QCoro::Task<void> task) {
    Caught caught;
    try {
        co_await task;
    } catch (...) {
        caught.error = std::current_exception();
    }
    co_return caught;
}

// Waits for a task and hands back what it threw: an exception cannot hang the test's wait.
inline std::exception_ptr waitCaught(QCoro::Task<void> task) {
    return QCoro::waitFor(captured(std::move(task))).error;
}

// One attempt of `engine`; what it throws is thrown here, instead of hanging the wait.
inline core::Outcome onceOf(LoopEngine& engine, const ProbeRequest& request) {
    std::optional<core::Outcome> outcome;
    auto error =
        waitCaught([&]() -> QCoro::Task<void> { outcome = co_await engine.once(request); }());
    if (error) std::rethrow_exception(error);
    if (!outcome) throw std::runtime_error("the attempt was stopped");
    return *outcome;
}

inline ProbeRequest requestFor(const std::string& profile, const std::string& target, int port,
                               int timeoutMs = 1000, int intervalMs = 50) {
    ProbeRequest r;
    r.profileId = profile;
    r.target = target;
    r.port = port;
    r.timeout = std::chrono::milliseconds(timeoutMs);
    r.interval = std::chrono::milliseconds(intervalMs);
    return r;
}

struct RunOptions {
    std::optional<std::vector<QHostAddress>> addresses;  // in place of the resolver
    std::function<void(LoopEngine&)> setup;
};

// Runs until `samples` samples arrived (or the run ends by itself).
inline RunRecord runEngine(const ProbeRequest& request, std::size_t samples,
                           RunOptions options = {}) {
    RunRecord record;
    auto engine = std::make_shared<LoopEngine>(
        [&](const QHostAddress& a) { record.announced.push_back(a.toString().toStdString()); },
        [&](const std::vector<QHostAddress>& list) {
            std::vector<std::string> texts;
            for (const auto& a : list) texts.push_back(a.toString().toStdString());
            record.resolved.push_back(texts);
        });
    if (options.addresses) {
        engine->resolver =
            [&record, list = *options.addresses](
                std::string) -> QCoro::Task<core::Result<std::vector<QHostAddress>>> {
            ++record.lookups;
            co_return std::vector<QHostAddress>(list);  // a copy: QCoro moves lvalues
        };
    }
    if (options.setup) options.setup(*engine);
    record.error = waitCaught(
        engine->run([&] { return record.samples.size() >= samples; },
                    [&](const ProbeSample& s) { record.samples.push_back(s); }, request));
    return record;
}

inline std::string detailOf(const ProbeSample& s, const std::string& key) {
    auto it = s.detail.find(key);
    return it == s.detail.end() ? std::string() : it->second;
}

}  // namespace tw::app::testing
