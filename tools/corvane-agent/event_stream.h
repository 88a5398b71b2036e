#pragma once
// A decoder of server-sent events (text/event-stream): bytes go in as they arrive, in pieces of
// any size, and whole events come out. Lines end in LF, CR LF or CR; a blank line ends an event;
// lines beginning with ":" are comments; the data lines of one event are joined with LF.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::agent_standin {

struct StreamEvent {
    std::string type;  // the "event:" field, empty when none was given
    std::string data;
};

class EventStreamDecoder {
public:
    // Events larger than `limit` bytes (their unfinished line included) are refused.
    explicit EventStreamDecoder(std::size_t limit) : m_limit(limit) {}

    // Feeds a piece of the stream; calls `on_event` for every event it completes, in order. Stops
    // at the first error (of the callback, or an event over the limit) and answers it.
    Result<void> feed(std::string_view bytes, const std::function<Result<void>(const StreamEvent&)>& on_event);

private:
    Result<void> line(std::string_view text, const std::function<Result<void>(const StreamEvent&)>& on_event);

    std::size_t m_limit;
    std::string m_line;
    bool m_after_cr = false;
    bool m_has_data = false;
    StreamEvent m_event;
};

}  // namespace corvane::agent_standin
