/*
 * Runs one detached thread per agent child that splits the child's output into lines, parses each
 * as JSON and passes it to the event sink with a run id and sequence number. Before a line is
 * handled, the shared run id holder is checked, so a reader whose run has been replaced or ended
 * falls silent. A completed turn is held back while the working copy is scanned; the scan result
 * is stored in the shared change list and sent first. Read errors, oversized lines and the end of
 * the output kill the child if the run is still current.
 */
#include "agent/event_reader.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "agent/agent_log.h"
#include "lib/fs.h"
#include "lib/strict_json.h"
#include "storage/storage.h"
#include "workspace/scan.h"

namespace corvane::agent {

namespace {

#ifdef CORVANE_TEST_HOOKS
// Guards the replaceable scanner, which a test may set while a reader thread is about to use it.
std::mutex g_scanner_mutex;
ChangeScanner& scanner() {
    static ChangeScanner value;
    return value;
}
#endif

Result<std::vector<model::AgentWorkspaceChange>> scan(const model::AgentWorkspaceCapture& capture) {
#ifdef CORVANE_TEST_HOOKS
    // The function is copied under the mutex and called after it is released, so a long scan does
    // not block the setter.
    ChangeScanner fn;
    {
        std::lock_guard lock(g_scanner_mutex);
        fn = scanner();
    }
    if (fn) return fn(capture);
#endif
    return workspace::scan_changes(capture);
}

// Used by a single thread, so its own fields need no lock; the holder, the change list and the
// capture are shared and are locked on each use.
class Reader {
public:
    Reader(EventSink events, ChildHandle child, fs::UniqueFd fd, ChangeList changes, RunIdHolder holder, std::string run_id,
           TaskCapture capture, Diagnostics diagnostics)
        : m_events(std::move(events)), m_child(std::move(child)), m_fd(std::move(fd)), m_changes(std::move(changes)),
          m_holder(std::move(holder)),
          m_run_id(std::move(run_id)), m_capture(std::move(capture)), m_diagnostics(std::move(diagnostics)) {}

    void run() {
        for (;;) {
            std::string line;
            bool oversized = false;
            bool got_newline = false;
            int error = 0;
            bool eof = read_line(line, oversized, got_newline, error);
            if (error) {
                if (is_active_run(m_holder, m_run_id)) {
                    // The run is ended before the child is killed and the page is told, so whoever
                    // reacts to the event already finds no current run.
                    deactivate_run(m_holder, m_run_id);
                    end_child();
                    emit_failure("AGENT_PROCESS_EXITED: Corvane lost the internal Agent output pipe: " +
                                 fs::io_error_message(error));
                }
                return;
            }
            if (oversized) {
                if (is_active_run(m_holder, m_run_id)) {
                    // A child that outlives its closed output would take instructions whose events
                    // are never relayed: end it, so the next instruction reports the exit.
                    end_child();
                    emit_failure("Ostra Agent emitted an oversized event");
                }
                return;
            }
            // The end of the output with nothing buffered. An unfinished last line skips this
            // branch, is handled below as a normal line and only then ends the run.
            if (eof && line.empty()) {
                output_ended();
                return;
            }
            // Checked for every line, since the run can be replaced while the read blocks. The
            // line is then dropped without an event.
            if (!is_active_run(m_holder, m_run_id)) return;
            handle(line);
            if (m_stop) return;
            if (eof) {
                // The last line had no line feed: the stream has ended after it.
                output_ended();
                return;
            }
        }
    }

private:
    // Reads up to and including the next line feed. Stops buffering past the line limit.
    bool read_line(std::string& line, bool& oversized, bool& got_newline, int& error) {
        // Returns true only at the end of the output, when the line may still hold an unfinished
        // tail. An error or an oversized line returns false and is told apart by its flag, so the
        // caller must test the flags first.
        for (;;) {
            if (m_start < m_end) {
                const char* begin = m_buffer + m_start;
                const char* nl = static_cast<const char*>(std::memchr(begin, '\n', m_end - m_start));
                size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : m_end - m_start;
                // The limit counts the line feed: 12582911 bytes plus the line feed make 12582912
                // and pass, one byte more is refused. Testing before the append keeps the buffered
                // line within the limit.
                if (line.size() + take > k_max_event_line) {
                    oversized = true;
                    return false;
                }
                line.append(begin, take);
                m_start += take;
                if (nl) {
                    got_newline = true;
                    line.pop_back();
                    return false;
                }
            }
            // Reached only when the buffer is used up, so refilling it from the start loses
            // nothing. Bytes after a line feed stay in the buffer for the next call.
            ssize_t n = ::read(m_fd.get(), m_buffer, sizeof m_buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            if (n == 0) return true;
            m_start = 0;
            m_end = static_cast<size_t>(n);
        }
    }

    void handle(const std::string& line) {
        auto parsed = strict_json::parse(
            line, strict_json::Options{[](size_t, const std::string&) { return false; }, {}, strict_json::k_max_depth});
        // A line that is not valid JSON is skipped without an event and without using up a
        // sequence number.
        if (!parsed) return;
        FreeJson& event = parsed.value();
        if (event.is_object()) {
            auto type = event.find("type");
            if (type != event.end() && type->is_string()) {
                const std::string t = type->get<std::string>();
                // Failures are written to the log and still relayed below; a log that cannot be
                // written does not hold back the event.
                if (t == "failed") {
                    if (auto e = event.find("error"); e != event.end() && e->is_string())
                        (void)persist_agent_failure(e->get<std::string>());
                } else if (t == "response") {
                    auto ok = event.find("ok");
                    auto e = event.find("error");
                    if (ok != event.end() && ok->is_boolean() && !ok->get<bool>() && e != event.end() && e->is_string())
                        (void)persist_agent_failure(e->get<std::string>());
                } else if (t == "changes") {
                    // The child's own change list is dropped, because the one sent to the page
                    // comes from the scan made here.
                    return;
                } else if (t == "completed") {
                    complete(std::move(event));
                    return;
                }
            }
        }
        emit(std::move(event));
    }

    // Sends the scanned changes and then the held-back completion. If the capture lock or the scan
    // fails, a failure event takes the place of both and reading goes on.
    void complete(FreeJson completed) {
        model::AgentWorkspaceCapture capture;
        {
            auto guard = m_capture->lock();
            if (!guard) {
                emit_failure("Agent workspace lock failed");
                return;
            }
            // Copied so that the capture lock is not held during the scan.
            capture = **guard;
        }
        auto scanned = scan(capture);
        if (!scanned) {
            emit_failure(scanned.error_text());
            return;
        }
        {
            // The run may have changed during the scan, so it is checked again. The holder stays
            // locked while the list is stored, which keeps a stale reader from overwriting the
            // changes of a newer run. Both locks are released before the sink is called.
            auto run = m_holder->lock();
            if (!run || **run != std::optional<std::string>(m_run_id)) {
                m_stop = true;
                return;
            }
            if (auto changes = m_changes->lock(); changes) **changes = *scanned;
        }
        FreeJson event = FreeJson::object();
        event["type"] = "changes";
        FreeJson list = FreeJson::array();
        for (const auto& change : *scanned) list.push_back(model::to_free_json(change));
        event["changes"] = list;
        // The changes go out before the completion, so a page that sees the turn complete already
        // has them. After event 4 they carry sequence 5 and the completion 6.
        emit(std::move(event));
        emit(std::move(completed));
    }

    // The end of the output ends the run and the child: a child that closed its output but kept
    // running would otherwise go on changing the working copy and take instructions unseen. The
    // run ends and the child is gone before the page hears of it, so its next instruction is
    // refused as for an exited runtime.
    void output_ended() {
        if (!is_active_run(m_holder, m_run_id)) return;
        deactivate_run(m_holder, m_run_id);
        end_child();
        emit_failure(record_agent_failure(agent_process_exited(m_diagnostics)));
    }

    // Killed here, reaped by its AgentProcess.
    void end_child() { agent::end_child(m_child); }

    void emit_failure(const std::string& text) {
        FreeJson event = FreeJson::object();
        event["type"] = "failed";
        event["error"] = text;
        emit(std::move(event));
    }

    void emit(FreeJson event) {
        // The first event carries 1. At the maximum the counter stays put instead of wrapping to
        // 0, which would break the order.
        if (m_sequence != UINT64_MAX) ++m_sequence;
        // Assigning the two keys replaces values the child may have sent under the same names. A
        // JSON value that is not an object is relayed without them but still uses up a number.
        if (event.is_object()) {
            event["runId"] = m_run_id;
            event["sequence"] = m_sequence;
        }
        m_events("corvane://agent-event", to_ordered(event));
    }

public:
    bool stopped() const { return m_stop; }

private:
    EventSink m_events;
    ChildHandle m_child;
    fs::UniqueFd m_fd;
    ChangeList m_changes;
    RunIdHolder m_holder;
    std::string m_run_id;
    TaskCapture m_capture;
    Diagnostics m_diagnostics;
    char m_buffer[8192];
    // The unread bytes of the buffer are those from m_start up to, not including, m_end.
    size_t m_start = 0;
    size_t m_end = 0;
    uint64_t m_sequence = 0;
    bool m_stop = false;
};

}  // namespace

bool is_active_run(const RunIdHolder& holder, const std::string& run_id) {
    // A lock that cannot be taken counts as not active, so the reader stops relaying.
    auto guard = holder->lock();
    return guard && **guard == std::optional<std::string>(run_id);
}

void deactivate_run(const RunIdHolder& holder, const std::string& run_id) {
    auto guard = holder->lock();
    // Cleared only if it still names this run, so a late reader cannot end the run that followed.
    if (guard && **guard == std::optional<std::string>(run_id)) **guard = std::nullopt;
}

#ifdef CORVANE_TEST_HOOKS
void set_change_scanner_for_test(ChangeScanner fn) {
    std::lock_guard lock(g_scanner_mutex);
    scanner() = std::move(fn);
}
#endif

void start_event_reader(EventSink events, ChildHandle child, int stdout_fd, ChangeList change_list,
                        RunIdHolder run_id_holder, std::string run_id, TaskCapture task_capture, Diagnostics diagnostics) {
    // The descriptor gets its owner while the closure is built, before the thread runs. Nobody
    // joins the thread, so everything it needs is moved into it and nothing refers to the caller's
    // stack.
    std::thread([events = std::move(events), child = std::move(child), stdout_fd = fs::UniqueFd(stdout_fd), change_list = std::move(change_list),
                 holder = std::move(run_id_holder), run_id = std::move(run_id), task_capture = std::move(task_capture),
                 diagnostics = std::move(diagnostics)]() mutable {
        auto reader = std::make_unique<Reader>(std::move(events), std::move(child), std::move(stdout_fd), std::move(change_list),
                                               std::move(holder), std::move(run_id), std::move(task_capture),
                                               std::move(diagnostics));
        reader->run();
    }).detach();
}

}  // namespace corvane::agent
