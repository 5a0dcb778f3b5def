// Counting outcomes into running statistics.
#include "core/sample_book.hpp"

#include <cmath>

namespace tw::core {

// Turns a run's finished outcomes into counters, latency figures and percentages. Each outcome
// passes through add, which updates the totals and then puts it into one status bucket; answers
// with a time also feed the jitter and the sorted times. The constructor fixes the percentage rule
// from the profile, and summary applies that rule to the buckets without changing the book. A
// summary can therefore be taken after each add.
void Jitter::feed(double ms) {
    // The first time only sets the starting point, so jitter stays 0. Times 10, 26, 26 then give
    // 16/16 = 1.0 and 1.0 + (0 - 1.0)/16 = 0.9375.
    if (has) value += (std::fabs(ms - last) - value) / 16;
    last = ms;
    has = true;
}

PercentRule percentRuleOf(std::string_view profile) {
    if (profile == "tw-tcp" || profile == "tw-udp") return PercentRule::echo;
    if (profile == "http" || profile == "tcp-connect" || profile == "minecraft-java")
        return PercentRule::connection;
    return PercentRule::datagram;
}

// rule_ reads the member, not the moved-from parameter; this needs profile_ to stay declared
// before rule_.
SampleBook::SampleBook(std::string profile)
    : profile_(std::move(profile)), rule_(percentRuleOf(profile_)) {}

void SampleBook::add(const Outcome& o) {
    ++sent_;
    ++completed_;
    selectionSkipped_ += o.SelectionSkipped;
    if (o.Reconnect) ++reconnect_;
    if (!o.Note.empty()) lastNote_ = o.Note;
    if (o.Detail && !o.Detail->empty()) {
        bool changes = !detail_;
        // The !changes test comes first so that a null detail_ is never dereferenced.
        for (auto it = o.Detail->begin(); !changes && it != o.Detail->end(); ++it) {
            auto have = detail_->find(it->first);
            changes = have == detail_->end() || have->second != it->second;
        }
        // Most outcomes repeat the same address facts; copy only when something is new.
        if (changes) {
            // Merging into a fresh map leaves earlier summaries, which hold the old pointer,
            // unchanged.
            auto merged = detail_ ? std::make_shared<Detail>(*detail_) : std::make_shared<Detail>();
            for (const auto& [k, v] : *o.Detail) (*merged)[k] = v;
            detail_ = std::move(merged);
        }
    }

    const std::string& s = o.Status;
    if (s == status::ok) {
        ++ok_;
        consecutive_ = 0;
        if (o.HasRtt) {
            const double ms = o.rttMs();
            lastRttMs_ = ms;
            rtts_.add(ms);
            jitter_.feed(ms);
        }
        return;
    }
    if (s == status::unknown) {
        ++unknown_;
        return;
    }
    ++consecutive_;
    if (s == status::timeout) {
        // A connect timeout goes to other_, so it stays out of probe loss.
        ++(o.Kind == kind::probe ? timeout_ : other_);
    } else if (s == status::refused) {
        ++refused_;
    } else if (s == status::dns) {
        ++dns_;
    } else if (s == status::protocol) {
        ++protocol_;
    } else {
        ++other_;
    }
}

namespace {

std::optional<double> percent(std::int64_t part, std::int64_t whole) {
    // No denominator means no percentage at all, rather than 0.
    if (whole == 0) return std::nullopt;
    return 100 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

SummaryMsg SampleBook::summary() const {
    SummaryMsg m;
    m.sent = sent_;
    m.completed = completed_;
    m.ok = ok_;
    m.timeout = timeout_;
    m.unknown = unknown_;
    m.refused = refused_;
    m.dns = dns_;
    m.protocol = protocol_;
    m.other = other_;
    m.reconnects = reconnect_;
    m.consecutiveFailures = consecutive_;
    m.rttMs = lastRttMs_;
    if (jitter_.has) m.jitterMs = jitter_.value;
    if (completed_ > 0) {
        switch (rule_) {
            case PercentRule::echo:
                m.probeLossPct = percent(timeout_, timeout_ + ok_);
                break;
            case PercentRule::connection: {
                const auto d = ok_ + timeout_ + refused_ + dns_ + protocol_ + other_;
                m.failurePct = percent(d - ok_, d);
                break;
            }
            case PercentRule::datagram: {
                // Timeouts are left out: one ok, one protocol and one error give 2 of 3, about
                // 66.7.
                const auto d = ok_ + protocol_ + refused_ + dns_ + other_;
                m.failurePct = percent(d - ok_, d);
                // The denominator is every booked outcome: one unknown among four gives 25.
                if (ok_ + unknown_ + protocol_ > 0) m.unknownPct = percent(unknown_, completed_);
                break;
            }
        }
    }
    if (auto l = rtts_.stats()) {
        m.minRttMs = l->min;
        m.meanRttMs = l->mean;
        m.medianRttMs = l->median;
        m.p95RttMs = l->p95;
        m.maxRttMs = l->max;
    }
    m.selectionSkipped = selectionSkipped_;
    m.lastNote = lastNote_;
    m.detail = detail_;
    return m;
}

}  // namespace tw::core
