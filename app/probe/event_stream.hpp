// The reader of a job's event stream as a node or a center sends it: chunks as they arrive in,
// finished events out, with a bound on how large an unfinished event may grow.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metrics/probe_summary.hpp"

namespace tw::app {

// What one block of the stream carries: the node's end event, a sample, or neither (comments,
// keep-alives, pending samples, blocks that are not JSON).
struct StreamEvent {
    bool end = false;
    std::optional<ProbeSample> sample;

    bool operator==(const StreamEvent&) const = default;
};

// One block: the lines between two blank lines, without the blank line.
StreamEvent decodeStreamBlock(std::string_view block);

class EventStreamReader {
  public:
    explicit EventStreamReader(std::size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

    // Appends a chunk and returns the events it finished, in stream order.
    std::vector<StreamEvent> feed(std::string_view chunk);

    // The unfinished rest grew beyond the bound: the peer sends no event boundary and is not a
    // node. Checked after the events of the last feed were handled.
    bool overflowed() const { return pending_.size() > maxEventBytes_; }

    std::size_t pendingBytes() const { return pending_.size(); }

  private:
    std::size_t maxEventBytes_;
    std::string pending_;
};

}  // namespace tw::app
