// Datagrams arriving while a DNS probe waits: the judge never reads past a datagram, ignores
// answers to other queries, and only ends the wait with one of the known outcomes. Queries built
// from any name stay within what a DNS message may carry.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/dns_codec.hpp"
#include "fuzz/check.hpp"

using namespace tw::core;

namespace {

bool knownStatus(const std::string& s) {
    return s == "ok" || s == "error" || s == "timeout" || s == "refused" || s == "protocol" ||
           s == "dns" || s == "unknown";
}

void judge(std::span<const uint8_t> datagram, uint16_t id, Side side) {
    dns::ReplyWait wait(id, side);
    auto out = wait.offer(datagram, std::chrono::milliseconds(3));
    if (out) TW_FUZZ_CHECK(knownStatus(out->Status));
    // An answer to another query never ends the wait.
    if (datagram.size() >= dns::headerSize && ((datagram[0] << 8) | datagram[1]) != id)
        TW_FUZZ_CHECK(!out);
    for (auto why : {WaitEnd::stopped, WaitEnd::refused, WaitEnd::silent})
        TW_FUZZ_CHECK(knownStatus(wait.end(why).Status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    // The id the probe waits for: the datagram's own (a matching answer) and another one.
    const uint16_t own = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 1;
    for (Side side : {Side::server, Side::app}) {
        judge(in, own, side);
        judge(in, static_cast<uint16_t>(own + 1), side);
    }

    const std::string_view name(reinterpret_cast<const char*>(data), size);
    auto query = dns::queryMessage(own, name);
    if (query) {
        TW_FUZZ_CHECK(query->size() >= dns::headerSize + 5);
        TW_FUZZ_CHECK(query->size() <= dns::headerSize + 5 + size + 2);
        TW_FUZZ_CHECK((((*query)[0] << 8) | (*query)[1]) == own);
    } else {
        TW_FUZZ_CHECK(query.error().is(dns::errLabelTooLong));
    }
    return 0;
}
