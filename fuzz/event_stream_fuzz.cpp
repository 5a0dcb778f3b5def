// A job's event stream as a hostile node or center may send it, cut into chunks at places the
// input chooses: the events read must not depend on where the chunks were cut, must be the
// blocks of the whole text read one by one, and the unfinished rest must stay what follows the
// last boundary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/probe/event_stream.hpp"
#include "fuzz/check.hpp"

using namespace tw::app;

namespace {

constexpr std::size_t maxEventBytes = 4096;

void checkEvent(const StreamEvent& event) {
    if (!event.sample) return;
    TW_FUZZ_CHECK(!event.sample->status.empty() && event.sample->status != "pending");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk sizes; the rest is the stream.
    const unsigned seed = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The reference: the whole text at once.
    EventStreamReader whole(maxEventBytes);
    const std::vector<StreamEvent> all = whole.feed(text);
    for (const StreamEvent& e : all) checkEvent(e);

    // Every block between boundaries, read on its own, gives the same events.
    std::vector<StreamEvent> blocks;
    std::size_t from = 0;
    for (std::size_t cut; (cut = text.find("\n\n", from)) != std::string_view::npos;
         from = cut + 2) {
        blocks.push_back(decodeStreamBlock(text.substr(from, cut - from)));
    }
    TW_FUZZ_CHECK(blocks == all);
    TW_FUZZ_CHECK(whole.pendingBytes() == text.size() - from);
    TW_FUZZ_CHECK(whole.overflowed() == (text.size() - from > maxEventBytes));

    // The same text in chunks of 1..16 bytes, sizes drawn from the seed.
    EventStreamReader chunked(maxEventBytes);
    std::vector<StreamEvent> got;
    std::size_t at = 0;
    unsigned state = seed;
    while (at < text.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 16, text.size() - at);
        for (StreamEvent& e : chunked.feed(text.substr(at, n))) got.push_back(std::move(e));
        at += n;
        // The unfinished rest never holds a boundary.
        TW_FUZZ_CHECK(chunked.pendingBytes() <= at);
    }
    TW_FUZZ_CHECK(got == all);
    TW_FUZZ_CHECK(chunked.pendingBytes() == whole.pendingBytes());

    // An empty chunk finishes nothing.
    TW_FUZZ_CHECK(chunked.feed({}).empty());
    return 0;
}
