// A DNS server of the test's own over UDP: fixed addresses per name, names it never answers, and
// "no such name" for every other name. It counts the questions asked about each name, so a test
// can wait until a lookup has reached it.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/support/asio_peers.hpp"

namespace tw::testing {

class DnsPeer {
  public:
    using Names = std::map<std::string, std::vector<asio::ip::address>>;

    // Names are written in lower case without a trailing dot.
    DnsPeer(IoThread& io, Names names, std::set<std::string> silent,
            const std::string& host = "127.0.0.1", unsigned short port = 0)
        : state_(std::make_shared<State>(std::move(names), std::move(silent))),
          udp_(
              io, [s = state_](const std::vector<uint8_t>& q) { return s->answer(q); }, host, port),
          host_(host) {}

    unsigned short port() const { return udp_.port(); }
    // "host:port", the way resolvers are told about a server.
    std::string server() const { return host_ + ":" + std::to_string(port()); }

    int asked(const std::string& name) const {
        std::lock_guard lock(state_->mu);
        auto it = state_->asked.find(name);
        return it == state_->asked.end() ? 0 : it->second;
    }

    // Waits until a question about `name` arrived; false when none came within `limit`.
    bool waitAsked(const std::string& name, std::chrono::milliseconds limit) const {
        std::unique_lock lock(state_->mu);
        return state_->changed.wait_for(lock, limit, [&] { return state_->asked.count(name) > 0; });
    }

  private:
    struct State {
        State(Names n, std::set<std::string> s) : names(std::move(n)), silent(std::move(s)) {}
        const Names names;
        const std::set<std::string> silent;
        mutable std::mutex mu;
        std::condition_variable changed;
        std::map<std::string, int> asked;

        std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& q) {
            if (q.size() < 12 || (q[2] & 0x80) != 0) return {};
            size_t at = 12;
            std::string name;
            while (at < q.size() && q[at] != 0) {
                const size_t len = q[at];
                if (len > 63 || at + 1 + len > q.size()) return {};
                if (!name.empty()) name += '.';
                for (size_t i = 0; i < len; ++i) {
                    name += static_cast<char>(std::tolower(q[at + 1 + i]));
                }
                at += 1 + len;
            }
            if (at + 5 > q.size()) return {};
            const uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
            const size_t questionEnd = at + 5;
            {
                std::lock_guard lock(mu);
                ++asked[name];
            }
            changed.notify_all();
            if (silent.count(name)) return {};

            std::vector<asio::ip::address> found;
            uint8_t rcode = 3;  // no such name
            if (auto it = names.find(name); it != names.end()) {
                rcode = 0;
                for (const auto& a : it->second) {
                    if ((type == 1 && a.is_v4()) || (type == 28 && a.is_v6())) found.push_back(a);
                }
            }
            std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(questionEnd));
            r[2] = static_cast<uint8_t>(0x84 | (q[2] & 0x01));  // answer, authoritative, RD echoed
            r[3] = static_cast<uint8_t>(0x80 | rcode);          // recursion available
            r[4] = 0;
            r[5] = 1;
            r[6] = 0;
            r[7] = static_cast<uint8_t>(found.size());
            r[8] = r[9] = r[10] = r[11] = 0;
            for (const auto& a : found) {
                const uint8_t rrType = a.is_v4() ? 1 : 28;
                const uint8_t head[] = {0xc0, 0x0c, 0, rrType, 0, 1, 0, 0, 0, 60};
                r.insert(r.end(), std::begin(head), std::end(head));
                if (a.is_v4()) {
                    const auto b = a.to_v4().to_bytes();
                    r.insert(r.end(), {0, 4});
                    r.insert(r.end(), b.begin(), b.end());
                } else {
                    const auto b = a.to_v6().to_bytes();
                    r.insert(r.end(), {0, 16});
                    r.insert(r.end(), b.begin(), b.end());
                }
            }
            return {r};
        }
    };

    std::shared_ptr<State> state_;
    UdpPeer udp_;
    std::string host_;
};

}  // namespace tw::testing
