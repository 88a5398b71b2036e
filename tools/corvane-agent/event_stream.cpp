/*
 * Splits a byte stream into lines and gathers their fields into events. feed collects bytes until
 * a line end and passes the line on; line fills the pending event and hands it to the callback at
 * a blank line. Unfinished state stays in the members between calls.
 */
#include "event_stream.h"

namespace corvane::agent_standin {

Result<void> EventStreamDecoder::feed(std::string_view bytes,
                                      const std::function<Result<void>(const StreamEvent&)>& on_event) {
    for (char ch : bytes) {
        // A CR LF pair ends one line, not two.
        if (m_after_cr) {
            m_after_cr = false;
            if (ch == '\n') continue;
        }
        if (ch == '\r' || ch == '\n') {
            m_after_cr = ch == '\r';
            std::string text = std::move(m_line);
            m_line.clear();
            TRY(line(text, on_event));
            continue;
        }
        m_line += ch;
        // Checked at each byte, so a line that never ends cannot grow without bound.
        if (m_line.size() + m_event.data.size() > m_limit) return Error("an event of the stream is too large");
    }
    return {};
}

Result<void> EventStreamDecoder::line(std::string_view text,
                                      const std::function<Result<void>(const StreamEvent&)>& on_event) {
    if (text.empty()) {
        StreamEvent event = std::move(m_event);
        const bool has_data = m_has_data;
        // Reset before the callback runs, so a failing callback leaves no stale event.
        m_event = {};
        m_has_data = false;
        // An event without data lines is dropped, its type included.
        if (has_data) TRY(on_event(event));
        return {};
    }
    if (text.front() == ':') return {};
    std::string_view field = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        // Just one space is removed: "data:  x" yields " x".
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (m_has_data) m_event.data += '\n';
        m_event.data += value;
        m_has_data = true;
        if (m_event.data.size() > m_limit) return Error("an event of the stream is too large");
    } else if (field == "event") {
        m_event.type = std::string(value);
    }
    return {};
}

}  // namespace corvane::agent_standin
