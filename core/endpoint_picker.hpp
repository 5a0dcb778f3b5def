// Which candidate address a job probes: stay on one that answers, move on when it stops
// answering. Both programs follow these rules; the address type is theirs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace tw::core {

template <class Address>
class EndpointPicker {
public:
    static constexpr int sticky = 3;  // misses tolerated at a candidate that has answered

    explicit EndpointPicker(std::vector<Address> ips) : ips_(std::move(ips)) {}

    const std::vector<Address>& ips() const { return ips_; }
    std::size_t index() const { return index_; }
    int misses() const { return misses_; }
    bool locked() const { return locked_; }

    std::optional<Address> current() const {
        if (ips_.empty()) return std::nullopt;
        return ips_[index_];
    }

    // Records whether the current candidate responded; true when the candidate changed.
    bool record(bool responded) {
        if (responded) {
            locked_ = true;
            misses_ = 0;
            return false;
        }
        ++misses_;
        const int limit = locked_ ? sticky : 1;
        if (ips_.size() >= 2 && misses_ >= limit) {
            misses_ = 0;
            locked_ = false;
            index_ = (index_ + 1) % ips_.size();
            return true;
        }
        return false;
    }

    // Makes `ip` the current, locked candidate when it is one of them.
    template <class Equal = std::equal_to<Address>>
    void lock(const Address& ip, Equal equal = {}) {
        auto it = std::find_if(ips_.begin(), ips_.end(), [&](const Address& a) { return equal(a, ip); });
        if (it == ips_.end()) return;
        index_ = static_cast<std::size_t>(it - ips_.begin());
        locked_ = true;
        misses_ = 0;
    }

    // The candidates starting at the current one, so the last good address is tried first.
    std::vector<Address> rotated() const {
        std::vector<Address> out;
        out.reserve(ips_.size());
        for (std::size_t i = 0; i < ips_.size(); ++i) out.push_back(ips_[(index_ + i) % ips_.size()]);
        return out;
    }

private:
    std::vector<Address> ips_;
    std::size_t index_ = 0;
    int misses_ = 0;
    bool locked_ = false;
};

// Statuses that show the address responded: an answer, a wrong answer, or an active refusal.
inline bool selectionResponded(std::string_view status) {
    return status == "ok" || status == "protocol" || status == "refused";
}

}  // namespace tw::core
