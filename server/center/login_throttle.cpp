// Token buckets of failed logins, one per account and one per address, in bounded tables.
#include "server/center/login_throttle.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>

#include "server/common/secret_hash.hpp"
#include "server/control/control_server.hpp"

namespace tw::server {

std::string LoginThrottle::addressKey(std::string_view remote) {
    std::string host(remote);
    // Drops the port, since a client gets a new one for each connection. Text that does not split
    // is taken whole as the host.
    if (auto hp = splitHostPort(remote)) host = hp->first;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    // Text that is no IP address still gets a bucket, under its own spelling.
    if (ec) return host;
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        }
        auto bytes = v6.to_bytes();
        // Clears the lower 64 bits, so a whole network counts as one: 2001:db8:1:2:3::5 gives
        // "2001:db8:1:2::/64".
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return addr.to_string();
}

// Account names may be long: counted under a digest of fixed size.
std::string LoginThrottle::accountKey(std::string_view account) {
    return hashSecret(account);
}

double LoginThrottle::allowanceAt(const Bucket& b, const Rule& rule, Clock::time_point now) {
    // A clock set back earns nothing.
    const auto elapsed = std::max(Clock::duration::zero(), now - b.at);
    // One attempt is earned per interval, in fractions: with an interval of 60 s, 90 s earn 1.5.
    // The sum is capped at burst.
    const double earned = std::chrono::duration<double>(elapsed) / rule.interval;
    return std::min(rule.burst, b.allowance + earned);
}

std::chrono::seconds LoginThrottle::waitIn(const Table& table, const std::string& key,
                                           const Rule& rule, Clock::time_point now) {
    auto it = table.find(key);
    // An unknown key counts as a full bucket.
    if (it == table.end()) return std::chrono::seconds(0);
    const double allowance = allowanceAt(it->second, rule, now);
    if (allowance >= 1) return std::chrono::seconds(0);
    // Time until one whole attempt is there: with 0.25 left and an interval of 60 s, 0.75 * 60 =
    // 45 s.
    const double seconds = (1 - allowance) * static_cast<double>(rule.interval.count());
    // Whole seconds, rounded up past what floating point leaves over.
    return std::chrono::seconds(
        std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds - 1e-6))));
}

// The caller must hold mu_.
void LoginThrottle::spend(Table& table, const std::string& key, const Rule& rule,
                          Clock::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= limits_.maxTracked) {
            // Whole buckets first; then the bucket that failed least recently.
            std::erase_if(table, [&](const auto& e) {
                return allowanceAt(e.second, rule, now) >= rule.burst;
            });
            if (table.size() >= limits_.maxTracked) {
                table.erase(std::min_element(table.begin(), table.end(), [](auto& a, auto& b) {
                    return a.second.at < b.second.at;
                }));
            }
        }
        // A new bucket starts full and loses its first attempt just below.
        it = table.emplace(key, Bucket{rule.burst, now}).first;
    }
    // Stops at zero, so failures on an empty bucket build up no debt.
    it->second.allowance = std::max(0.0, allowanceAt(it->second, rule, now) - 1);
    // Never moves backwards; otherwise, after a clock was set back, the same time would be earned
    // twice.
    it->second.at = std::max(now, it->second.at);
}

// Takes nothing from the buckets; only failed() does. The longer of the two waits counts.
std::chrono::seconds LoginThrottle::wait(std::string_view account, std::string_view remote,
                                         Clock::time_point now) {
    // Hashing and parsing need no shared state, so they are done before the lock is taken.
    const std::string a = accountKey(account), r = addressKey(remote);
    std::lock_guard lock(mu_);
    return std::max(waitIn(accounts_, a, limits_.account, now),
                    waitIn(addresses_, r, limits_.address, now));
}

void LoginThrottle::failed(std::string_view account, std::string_view remote,
                           Clock::time_point now) {
    const std::string a = accountKey(account), r = addressKey(remote);
    std::lock_guard lock(mu_);
    spend(accounts_, a, limits_.account, now);
    spend(addresses_, r, limits_.address, now);
}

void LoginThrottle::prune(Clock::time_point now) {
    std::lock_guard lock(mu_);
    // The pairs hold pointers, so the real tables are changed. Dropping a full bucket alters no
    // answer, because an absent one is treated the same.
    for (auto [table, rule] :
         {std::pair{&accounts_, limits_.account}, std::pair{&addresses_, limits_.address}}) {
        std::erase_if(
            *table, [&](const auto& e) { return allowanceAt(e.second, rule, now) >= rule.burst; });
    }
}

size_t LoginThrottle::tracked() const {
    std::lock_guard lock(mu_);
    return accounts_.size() + addresses_.size();
}

}  // namespace tw::server
