// The helper loop: read a line, probe, reply, and only then read the next line.
#include "server/helper/helper.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>

#include "core/text.hpp"
#include "server/common/asio.hpp"
#include "server/common/context.hpp"
#include "server/httpprobe/http_probe.hpp"

namespace tw::server {

namespace {

core::Outcome unreadable() {
    core::Outcome o;
    o.Status = core::status::error;
    o.Kind = core::kind::query;
    o.Note = "请求无法解析";
    return o;
}

core::Outcome notHTTP() {
    core::Outcome o;
    o.Status = core::status::error;
    o.Kind = core::kind::query;
    o.Note = "本机引擎目前只负责 HTTP 探测";
    return o;
}

enum class LineRead { line, end, tooLong, failed };

// One line without its line feed (and a carriage return before it). The last line may end
// without a line feed.
LineRead readLine(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* sb = in.rdbuf();
    if (!sb) return LineRead::failed;
    bool any = false;
    while (true) {
        const int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            if (in.bad()) return LineRead::failed;
            if (!any) return LineRead::end;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() >= helperMaxLine) return LineRead::tooLong;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::line;
}

// One probe on the helper's own I/O context, which lives for the whole session so that its
// resolver thread is started once, not once per request.
core::Outcome probe(asio::io_context& io, const HTTPInput& in) {
    const Context ctx;  // never cancelled: only the probe's own time limit bounds it
    core::Outcome result;
    io.restart();
    asio::co_spawn(io, probeHTTP(ctx, in), [&](std::exception_ptr e, core::Outcome o) {
        if (e) {
            result.Status = core::status::error;
            result.Kind = core::kind::query;
            result.Note = "连接失败";
            return;
        }
        result = std::move(o);
    });
    io.run();
    return result;
}

}  // namespace

json::Record wireOutcome(const core::Outcome& o) {
    json::Record r;
    r["status"] = o.Status;
    r["kind"] = o.Kind;
    if (o.HasRtt) r["rttMs"] = o.rttMs();
    if (!o.Note.empty()) r["note"] = o.Note;
    if (o.Detail && !o.Detail->empty()) r["detail"] = *o.Detail;  // from a map: keys sorted
    return r;
}

core::Status runHelper(std::istream& in, std::ostream& out) {
    asio::io_context io;
    std::string line;
    while (true) {
        switch (readLine(in, line)) {
            case LineRead::end:
                return {};
            case LineRead::failed:
                return core::Error("read standard input: input/output error");
            case LineRead::tooLong:
                return core::Error("read standard input: line longer than " +
                                   std::to_string(helperMaxLine) + " bytes");
            case LineRead::line:
                break;
        }
        const std::string_view trimmed = core::trimSpace(line);
        if (trimmed.empty()) continue;
        core::Outcome reply;
        auto req = decodeHelperRequest(trimmed);
        if (!req) {
            reply = unreadable();
        } else if (!req->Profile.empty() && req->Profile != "http") {
            reply = notHTTP();
        } else {
            reply = probe(io, req->ctxInput());
        }
        out << json::write(wireOutcome(reply));
        out.flush();
        if (!out) return core::Error("write standard output: broken pipe");
    }
}

}  // namespace tw::server
