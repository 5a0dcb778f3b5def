// Slows down password guessing at the center's login: failed logins are counted per account and
// per client address, each allowed a burst and then one more failure per interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::server {

class LoginThrottle {
  public:
    using Clock = std::chrono::system_clock;

    struct Rule {
        double burst;                   // failures allowed one after the other
        std::chrono::seconds interval;  // after the burst, one more failure per interval
    };
    struct Limits {
        Rule account{10, std::chrono::seconds(30)};
        // Many people can share one address (a NAT, a reverse proxy), so it gets more room.
        Rule address{30, std::chrono::seconds(10)};
        // Entries kept per table; a flood of new names or addresses pushes out the ones that
        // failed least recently, so memory stays bounded.
        size_t maxTracked = 4096;
    };

    LoginThrottle() : LoginThrottle(Limits{}) {}
    explicit LoginThrottle(Limits limits) : limits_(limits) {}

    // How long a login for this account from this address ("host:port" or a bare host) must
    // wait before it is tried; zero when it may be tried now.
    std::chrono::seconds wait(std::string_view account, std::string_view remote,
                              Clock::time_point now);
    // A login that was tried and failed.
    void failed(std::string_view account, std::string_view remote, Clock::time_point now);
    // Forgets the entries that have earned their whole burst back.
    void prune(Clock::time_point now);
    // Entries held in both tables together.
    size_t tracked() const;

    // What addresses are counted under: the host of "host:port", IPv6 hosts by their /64
    // network (one subscriber usually holds a whole one).
    static std::string addressKey(std::string_view remote);

  private:
    struct Bucket {
        double allowance;  // failures still allowed as of `at`
        Clock::time_point at;
    };
    using Table = std::map<std::string, Bucket>;

    static double allowanceAt(const Bucket& b, const Rule& rule, Clock::time_point now);
    static std::chrono::seconds waitIn(const Table& table, const std::string& key, const Rule& rule,
                                       Clock::time_point now);
    void spend(Table& table, const std::string& key, const Rule& rule, Clock::time_point now);
    static std::string accountKey(std::string_view account);

    const Limits limits_;
    mutable std::mutex mu_;
    Table accounts_;
    Table addresses_;
};

}  // namespace tw::server
