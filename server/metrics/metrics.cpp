// Registry of counters and gauges and the text exposition.
#include "server/metrics/metrics.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/common/process_memory.hpp"

namespace tw::server::metrics {

namespace {

// Keeps metric families by name and, within each, samples keyed by their rendered label text, and
// writes them all out as the text exposition. The counter, gauge and gaugeFn calls go through
// sample, which checks the names and finds or makes the slot, and then take the mutex again to
// fill it; render walks the same maps under that mutex. Label values are escaped while the key is
// built, so render copies keys as they stand. The shared registry is built on first use, with the
// process figures already in it.
void escapeInto(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// Stricter than validName: no colon, and no leading double underscore, which Prometheus reserves
// for internal labels.
bool validLabelName(std::string_view name) {
    if (name.empty() || name.starts_with("__")) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The result is also the sample's map key, so label order matters: a="1",b="2" and b="2",a="1" are
// two samples.
std::string labelText(const Labels& labels) {
    if (labels.empty()) return {};
    std::string out = "{";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!validLabelName(labels[i].first)) {
            throw std::logic_error("bad metric label name " + labels[i].first);
        }
        if (i) out += ',';
        out += labels[i].first;
        out += "=\"";
        escapeInto(out, labels[i].second, true);
        out += '"';
    }
    out += '}';
    return out;
}

// Seconds since the epoch when this process started, from the kernel's boot time and the
// process's start in clock ticks after boot.
double processStartSeconds() {
    long long btime = 0;
    {
        std::ifstream stat("/proc/stat");
        std::string key;
        while (stat >> key) {
            if (key == "btime") {
                stat >> btime;
                break;
            }
            // Drops the rest of the line, so that key always takes a line's first word.
            stat.ignore(1 << 20, '\n');
        }
    }
    std::ifstream self("/proc/self/stat");
    std::string line;
    std::getline(self, line);
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const size_t close = line.rfind(')');
    // Without a boot time or a process line, the current time stands in for the start.
    if (btime == 0 || close == std::string::npos) {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3, starttime field 22.
    for (int i = 3; i < 22 && rest >> field; ++i) {
    }
    unsigned long long ticks = 0;
    rest >> ticks;
    // Dividing as doubles keeps the fraction: 250 ticks at 100 per second add 2.5 seconds to the
    // boot time.
    return static_cast<double>(btime) +
           static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

std::string formatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Doubles hold whole numbers of this size exactly, so 3 prints as "3"; others get 17
    // significant digits, enough to read back the same double.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.17g", v);
    }
    return buf;
}

std::string listenAddress(std::string_view value) {
    std::string v(value);
    // An empty value also has no non-digit, hence the first test; it is returned unchanged.
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
        return "127.0.0.1:" + v;
    if (v.starts_with(':')) return "127.0.0.1" + v;
    return v;
}

// The reference stays valid after the lock is released: map nodes do not move, and no family or
// sample is ever erased.
Registry::Sample& Registry::sample(std::string_view name, std::string_view help, bool isCounter,
                                   const Labels& labels) {
    if (!validName(name)) throw std::logic_error("bad metric name " + std::string(name));
    // Throws both for a counter "x" and for a gauge "x_total".
    if (isCounter != name.ends_with("_total")) {
        throw std::logic_error("counter names and only they end in _total: " + std::string(name));
    }
    // Rendered before the family is made, so a bad label name leaves no empty family behind.
    const std::string key = labelText(labels);
    std::lock_guard lock(mu_);
    auto it = families_.find(name);
    if (it == families_.end()) {
        it = families_.emplace(std::string(name), Family{std::string(help), isCounter, {}}).first;
    } else if (it->second.isCounter != isCounter || it->second.help != help) {
        throw std::logic_error("metric " + std::string(name) + " declared twice differently");
    }
    return it->second.samples[key];
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
    Sample& s = sample(name, help, true, labels);
    // sample has released the mutex by now. Testing under a new lock lets two threads racing on
    // first use share one counter.
    std::lock_guard lock(mu_);
    if (!s.counter) s.counter = std::make_unique<Counter>();
    return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
    Sample& s = sample(name, help, false, labels);
    std::lock_guard lock(mu_);
    // A slot holds either a stored gauge or a function, since render would show only the gauge.
    if (s.read) throw std::logic_error("metric " + std::string(name) + " is read elsewhere");
    if (!s.gauge) s.gauge = std::make_unique<Gauge>();
    return *s.gauge;
}

void Registry::gaugeFn(std::string_view name, std::string_view help, std::function<double()> read,
                       const Labels& labels) {
    Sample& s = sample(name, help, false, labels);
    std::lock_guard lock(mu_);
    if (s.gauge) throw std::logic_error("metric " + std::string(name) + " is kept here");
    // A repeated call for the same name and labels replaces the earlier function.
    s.read = std::move(read);
}

std::string Registry::render() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [name, family] : families_) {
        out += "# HELP " + name + ' ';
        escapeInto(out, family.help, false);
        out += "\n# TYPE " + name + (family.isCounter ? " counter\n" : " gauge\n");
        for (const auto& [labels, s] : family.samples) {
            out += name + labels + ' ';
            if (s.counter) {
                out += std::to_string(s.counter->value());
            } else if (s.gauge) {
                out += std::to_string(s.gauge->value());
            } else if (s.read) {
                // Runs with mu_ held, so the function must not call back into this registry: the
                // mutex is not recursive.
                out += formatValue(s.read());
            } else {
                // Reached when a scrape falls between sample making the slot and its caller
                // filling it.
                out += '0';
            }
            out += '\n';
        }
    }
    return out;
}

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry;  // lives as long as the process: tasks may count at exit
        const double start = processStartSeconds();
        // The start time is worked out once and captured, while resident memory is read afresh at
        // each render.
        made->gaugeFn("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.",
                      [start] { return start; });
        made->gaugeFn("process_resident_memory_bytes", "Resident memory size in bytes.",
                      [] { return static_cast<double>(residentBytes()); });
        return made;
    }();
    return *r;
}

}  // namespace tw::server::metrics
