// Bodies of a node's job creation request: the real decoder either refuses the body or gives
// fields no larger than the text they came from.
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "server/node/records.hpp"

using namespace tw::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto req = decodeCreateReq(body);
    if (!req) {
        TW_FUZZ_CHECK(!req.error().message().empty());
        return 0;
    }
    for (const auto* field :
         {&req->Target, &req->Profile, &req->EchoToken, &req->DNSName, &req->PayloadHex,
          &req->ExpectHex, &req->HTTP.Body, &req->HTTP.Referer, &req->HTTP.Cookies}) {
        // The reader replaces bytes that are not UTF-8 by U+FFFD, three bytes each.
        TW_FUZZ_CHECK(field->size() <= 3 * size);
    }
    return 0;
}
