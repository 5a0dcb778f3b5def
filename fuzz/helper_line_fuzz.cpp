// Request lines the desktop application's helper reads on its standard input: the real decoder
// refuses a line or gives a request whose probe input keeps its time limit within the clock's
// range and its texts no larger than the line.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "server/helper/helper.hpp"

using namespace tw::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto req = decodeHelperRequest(line);
    if (!req) return 0;
    // The reader replaces bytes that are not UTF-8 by U+FFFD, three bytes each.
    for (const auto* field : {&req->Profile, &req->Target, &req->HTTP.Body, &req->HTTP.Cookies})
        TW_FUZZ_CHECK(field->size() <= 3 * size);
    const HTTPInput in = req->ctxInput();
    TW_FUZZ_CHECK(in.Timeout.count() >= 0);
    TW_FUZZ_CHECK(!in.CheckSafety && in.AllowPrivate);
    TW_FUZZ_CHECK(in.Allow4 == req->AllowIPv4.value_or(true));
    TW_FUZZ_CHECK(in.MaxSet == req->HTTP.MaxRedirects.has_value());
    TW_FUZZ_CHECK(in.Body == req->HTTP.Body && in.Target == req->Target);
    return 0;
}
