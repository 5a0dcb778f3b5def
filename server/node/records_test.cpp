// The node's records as a client writes and reads them: a creation body read back by the node's
// own reader, and a streamed sample read back into the same JSON line.
#include <gtest/gtest.h>

#include "server/node/records.hpp"

namespace tw::server {
namespace {

// Sends two requests through toJson, the JSON writer and decodeCreateReq, then compares them field
// by field. A key spelled differently in the writer and the reader shows up as a lost value.
TEST(Records, CreationBodyReadsBackAsTheSameRequest) {
    // Only the target is set, so the other keys are left out and must come back as the defaults.
    createReq bare;
    bare.Target = "192.0.2.1";

    // The values differ from the defaults, because a field left at its default would pass even if
    // its key were dropped.
    createReq full;
    full.Target = "https://example.com/";
    full.Port = 8443;
    full.Profile = "http";
    full.IntervalMs = 250;
    full.TimeoutMs = 900;
    full.DurationSec = 12;
    full.PacketSize = 64;
    full.EchoToken = "tok";
    full.DNSName = "example.com";
    full.PayloadHex = "01ff";
    full.ExpectHex = "02";
    // The two switches have opposite values, so mixing up their keys would be noticed.
    full.AllowIPv4 = false;
    full.AllowIPv6 = true;
    full.HTTP.Version = "2";
    full.HTTP.Resolve = "127.0.0.1";
    full.HTTP.Method = "POST";
    // The characters <, > and & must come back unchanged, whether or not the writer escapes them.
    full.HTTP.Body = "a=<b>&c";
    full.HTTP.Referer = "https://r.example/";
    full.HTTP.UserAgent = "ua";
    full.HTTP.Cookies = "k=v";
    full.HTTP.MaxRedirects = 0;  // given as zero: still sent

    for (const createReq* req : {&bare, &full}) {
        SCOPED_TRACE(req->Target);
        auto back = decodeCreateReq(json::write(toJson(*req)));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back->Target, req->Target);
        EXPECT_EQ(back->Port, req->Port);
        EXPECT_EQ(back->Profile, req->Profile);
        EXPECT_EQ(back->IntervalMs, req->IntervalMs);
        EXPECT_EQ(back->TimeoutMs, req->TimeoutMs);
        EXPECT_EQ(back->DurationSec, req->DurationSec);
        EXPECT_EQ(back->PacketSize, req->PacketSize);
        EXPECT_EQ(back->EchoToken, req->EchoToken);
        EXPECT_EQ(back->DNSName, req->DNSName);
        EXPECT_EQ(back->PayloadHex, req->PayloadHex);
        EXPECT_EQ(back->ExpectHex, req->ExpectHex);
        // For bare this compares two empty optionals, so a missing switch must not come back as
        // false or true.
        EXPECT_EQ(back->AllowIPv4, req->AllowIPv4);
        // A false that was dropped on writing would come back empty and fail here for the other
        // family's switch as well.
        EXPECT_EQ(back->AllowIPv6, req->AllowIPv6);
        EXPECT_EQ(back->HTTP.Version, req->HTTP.Version);
        EXPECT_EQ(back->HTTP.Resolve, req->HTTP.Resolve);
        EXPECT_EQ(back->HTTP.Method, req->HTTP.Method);
        EXPECT_EQ(back->HTTP.Body, req->HTTP.Body);
        EXPECT_EQ(back->HTTP.Referer, req->HTTP.Referer);
        EXPECT_EQ(back->HTTP.UserAgent, req->HTTP.UserAgent);
        EXPECT_EQ(back->HTTP.Cookies, req->HTTP.Cookies);
        EXPECT_EQ(back->HTTP.MaxRedirects, req->HTTP.MaxRedirects);
    }
    // Defaults stay with the node.
    EXPECT_EQ(json::writeCompact(toJson(bare)), R"({"target":"192.0.2.1"})");
}

// Compares JSON lines instead of fields: the sample is written, read and written again. A value
// lost on reading is then missing from the second line.
TEST(Records, StreamedSampleReadsBackToTheSameLine) {
    sampleMsg s;
    s.Seq = 7;
    s.Status = "ok";
    s.Kind = "probe";
    s.RttMs = 1.25;
    s.JitterMs = 0.5;
    // The note holds non-ASCII text, which must survive both writing and reading.
    s.Note = "回退到 IPv4";
    s.Detail = std::make_shared<const core::Detail>(
        core::Detail{{"address", "127.0.0.1"}, {"family", "IPv4"}});
    // The reference fills the summary inside s. The counts agree with each other: 5 ok, 1 timeout,
    // 1 unknown and 1 refused make 8 completed out of 9 sent.
    core::SummaryMsg& m = s.Summary;
    m.sent = 9;
    m.completed = 8;
    m.ok = 5;
    m.timeout = 1;
    m.unknown = 1;
    m.refused = 1;
    m.reconnects = 2;
    m.consecutiveFailures = 1;
    m.rttMs = 1.25;
    m.jitterMs = 0.5;
    m.probeLossPct = 12.5;
    m.failurePct = 0.0;
    m.unknownPct = 12.5;
    m.minRttMs = 0.75;
    // 1.1 has no exact binary form, so the lines match only if the written digits read back to a
    // number that prints the same.
    m.meanRttMs = 1.1;
    m.medianRttMs = 1.0;
    m.p95RttMs = 2.0;
    m.maxRttMs = 3.0;
    m.selectionSkipped = 3;
    m.lastNote = "note";
    m.detail = std::make_shared<const core::Detail>(core::Detail{{"fallback", "x"}});

    // This sample has no times, note or detail, so it covers the absent values that s does not.
    sampleMsg first;
    first.Seq = 1;
    first.Status = "timeout";
    first.Kind = "probe";
    first.Summary.sent = 1;
    first.Summary.completed = 1;
    first.Summary.timeout = 1;

    for (const sampleMsg* sample : {&s, &first}) {
        const std::string line = json::writeCompact(toJson(*sample));
        auto back = decodeSample(line);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(json::writeCompact(toJson(*back)), line);
    }

    // In order: not an object, not JSON, no seq, no status, seq as a string, and a wrong type
    // inside the summary. The last one shows that an error in the nested object fails the whole
    // sample.
    for (const char* bad :
         {"[1]", "not json", R"({"status":"ok"})", R"({"seq":1})", R"({"seq":"1","status":"ok"})",
          R"({"seq":1,"status":"ok","summary":{"ok":"many"}})"}) {
        EXPECT_FALSE(decodeSample(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace tw::server
