// HTTP/3 over QUIC: not wired in yet, every request fails as a failed connection.
#include "server/httpprobe/round_trip.hpp"

namespace tw::server {

awaitable<RoundTripResult> roundTripH3(const Context&, RoundTripRequest, BodyPolicy) {
    co_return RoundTripResult{core::Error("http3 client not available yet")};
}

}  // namespace tw::server
