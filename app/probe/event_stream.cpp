// Splitting a job's event stream into blocks and reading the samples they carry.
#include "app/probe/event_stream.hpp"

#include <utility>

namespace tw::app {

StreamEvent decodeStreamBlock(std::string_view block) {
    StreamEvent out;
    std::optional<std::string_view> payload;
    std::string_view event;
    while (!block.empty()) {
        const size_t cut = block.find('\n');
        const std::string_view line = block.substr(0, cut);
        block = cut == std::string_view::npos ? std::string_view() : block.substr(cut + 1);
        if (line.starts_with("data: ")) payload = line.substr(6);
        if (line.starts_with("event: ")) event = line.substr(7);
    }
    out.end = event == "end";
    if (!payload || *payload == "{}") return out;
    const Json value = parseJson(*payload);
    if (!value.is_object()) return out;
    ProbeSample sample = ProbeSample::fromJson(value);
    if (sample.status.empty() || sample.status == "pending") return out;
    out.sample = std::move(sample);
    return out;
}

std::vector<StreamEvent> EventStreamReader::feed(std::string_view chunk) {
    std::vector<StreamEvent> events;
    // A boundary may straddle the previous chunk and this one, so the search starts one byte
    // before the new bytes.
    size_t from = 0;
    size_t search = pending_.empty() ? 0 : pending_.size() - 1;
    pending_.append(chunk);
    for (size_t cut; (cut = pending_.find("\n\n", search)) != std::string::npos;) {
        events.push_back(decodeStreamBlock(std::string_view(pending_).substr(from, cut - from)));
        from = cut + 2;
        search = from;
    }
    pending_.erase(0, from);
    return events;
}

}  // namespace tw::app
