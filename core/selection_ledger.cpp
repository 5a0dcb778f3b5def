// The datagram selection ledger and the sentence that explains skipped candidates.
#include "core/selection_ledger.hpp"

#include "core/text.hpp"

namespace tw::core {

namespace {

// "address（family）", or `fallback` when the outcome carries no address.
std::string addressLabel(const Outcome& o, std::string_view fallback) {
    std::string address = o.detail("address");
    // Without an address, the family is ignored too.
    if (address.empty()) return std::string(fallback);
    const std::string family = o.detail("family");
    if (!family.empty()) address += "（" + family + "）";
    return address;
}

}  // namespace

SelectionDecision SelectionLedger::take(Outcome outcome, bool responded) {
    SelectionDecision d;
    // With fewer than two candidates there is no alternative to wait for, so nothing is held.
    if (candidates_ < 2) {
        if (responded) measuring_ = true;
        d.outcomes.push_back(std::move(outcome));
        return d;
    }
    if (measuring_) {
        d.outcomes.push_back(std::move(outcome));
        return d;
    }
    if (responded) {
        if (!held_.empty()) {
            // The sentence must be built before held_ is cleared and before outcome is moved out.
            outcome.Detail =
                withDetail(outcome.Detail, {{"fallback", fallbackFromHeld(held_, outcome)}});
            d.dropped = static_cast<int>(held_.size());
            // Added, not assigned: an outcome arriving with 4 and two held failures leaves with 6.
            outcome.SelectionSkipped += d.dropped;
            held_.clear();
        }
        measuring_ = true;
        d.outcomes.push_back(std::move(outcome));
        return d;
    }
    held_.push_back(std::move(outcome));
    // Once every candidate could have had a turn without an answer, the failures count after all.
    // With three candidates, two calls return nothing and the third returns all three, oldest
    // first.
    if (held_.size() >= static_cast<size_t>(candidates_)) {
        d.outcomes = std::move(held_);
        // A moved-from vector has unspecified contents, so clear makes the next batch start empty.
        held_.clear();
    }
    return d;
}

std::string fallbackFromHeld(const std::vector<Outcome>& held, const Outcome& success) {
    std::vector<std::string> parts;
    parts.reserve(held.size());
    for (const Outcome& o : held) {
        // One part per held outcome, in probing order; an empty note gets a stock phrase.
        parts.push_back(addressLabel(o, "未知地址") + "：" +
                        (o.Note.empty() ? std::string("没有成功") : o.Note));
    }
    return "候选未成功：" + join(parts, "；") + "。已改用 " + addressLabel(success, "另一个地址") +
           "。这些失败没有计入正式丢包或失败率。";
}

bool isDatagramProfile(std::string_view profile) {
    return profile == "dns" || profile == "tw-udp" || profile == "custom-udp" ||
           profile == "udp-generic" || profile == "minecraft-bedrock";
}

}  // namespace tw::core
