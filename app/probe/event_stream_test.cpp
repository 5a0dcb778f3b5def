// Reading a job's event stream in chunks cut anywhere.
#include "app/probe/event_stream.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Feeds one sample stream to the reader whole and in pieces, and expects the same events each
// time. The text mixes a comment, samples, a pending sample and an end event, and its last block
// has no blank line, so it must stay buffered. A second test checks the limit on such an
// unfinished rest.
const std::string stream =
    ": keep-alive\n\n"
    "event: sample\ndata: {\"status\":\"ok\",\"rttMs\":2.5,\"summary\":{\"sent\":1}}\n\n"
    "event: sample\ndata: {\"status\":\"pending\"}\n\n"
    "event: sample\ndata: {\"status\":\"timeout\"}\n\n"
    "event: end\ndata: {}\n\n"
    "event: sample\ndata: {\"status\":\"ok\"";

TEST(EventStreamReader, SameEventsWhereverTheChunksAreCut) {
    EventStreamReader whole(1024);
    const auto all = whole.feed(stream);
    // Five blocks end in a blank line; the comment and the pending sample still yield events, just
    // without a sample.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_FALSE(all[0].sample || all[0].end);
    ASSERT_TRUE(all[1].sample);
    EXPECT_EQ(all[1].sample->rttMs, 2.5);
    EXPECT_EQ(all[1].sample->summary.sent, 1);
    EXPECT_FALSE(all[2].sample);
    ASSERT_TRUE(all[3].sample);
    EXPECT_EQ(all[3].sample->status, "timeout");
    EXPECT_TRUE(all[4].end);
    EXPECT_EQ(whole.pendingBytes(), std::string("event: sample\ndata: {\"status\":\"ok\"").size());

    // Two cuts anywhere, boundaries split between chunks included.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        // The first cut visits every position; the second moves in steps of 7 to keep the number
        // of runs down.
        for (std::size_t b = a; b <= stream.size(); b += 7) {
            EventStreamReader reader(1024);
            std::vector<StreamEvent> got;
            for (const auto& piece :
                 {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}) {
                for (auto& e : reader.feed(piece)) got.push_back(std::move(e));
            }
            ASSERT_EQ(got, all) << a << " " << b;
        }
    }
}

TEST(EventStreamReader, UnfinishedEventBeyondTheBoundOverflows) {
    EventStreamReader reader(16);
    // Exactly 16 bytes, which equals the bound and is still allowed; the next byte makes 17 and
    // overflows.
    EXPECT_TRUE(reader.feed("event: sample\nda").empty());
    EXPECT_FALSE(reader.overflowed());
    EXPECT_TRUE(reader.feed("t").empty());
    EXPECT_TRUE(reader.overflowed());

    // Finished events do not count toward the bound.
    EventStreamReader busy(16);
    // 45 bytes in one chunk, but both blocks are finished and removed, leaving nothing pending.
    EXPECT_EQ(busy.feed(std::string(40, ':') + "\n\n:\n\n").size(), 2u);
    EXPECT_FALSE(busy.overflowed());
}

}  // namespace
}  // namespace tw::app
