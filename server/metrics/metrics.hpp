// The process-wide registry of counters and gauges that the metrics listener exposes, and its
// rendering in the Prometheus text format (version 0.0.4).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::server::metrics {

// The content type of the rendered text.
inline constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
  public:
    void inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> v_{0};
};

class Gauge {
  public:
    void add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
    void set(int64_t n) noexcept { v_.store(n, std::memory_order_relaxed); }
    int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> v_{0};
};

// Label values are fixed words chosen by the code (routes, reasons, status codes), never what
// a client sent: a label carries no secret, account or target.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
  public:
    // The counter of that name and labels, made on first use; later calls return the same one,
    // so callers on hot paths keep the reference. Counter names end in "_total". A name used
    // before with another type or help, or a malformed name, throws std::logic_error.
    Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
    Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
    // A gauge read when the registry is rendered, for figures kept elsewhere.
    void gaugeFn(std::string_view name, std::string_view help, std::function<double()> read,
                 const Labels& labels = {});

    // Families sorted by name, each with its HELP and TYPE lines before its samples.
    std::string render() const;

  private:
    struct Sample {
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::function<double()> read;
    };
    struct Family {
        std::string help;
        bool isCounter = false;
        std::map<std::string, Sample> samples;  // by rendered label set
    };
    Sample& sample(std::string_view name, std::string_view help, bool isCounter,
                   const Labels& labels);

    mutable std::mutex mu_;
    std::map<std::string, Family, std::less<>> families_;
};

// The registry the listener serves; it also carries the process figures.
Registry& registry();

// Whether `name` fits the metric name grammar [a-zA-Z_:][a-zA-Z0-9_:]*.
bool validName(std::string_view name);

// A sample value as the text format writes it: integers without a fraction, "+Inf", "-Inf",
// "NaN".
std::string formatValue(double v);

// The listen address for an operator's value: a bare port (":9464" or "9464") means loopback.
std::string listenAddress(std::string_view value);

}  // namespace tw::server::metrics
