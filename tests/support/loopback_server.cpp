/*
 * Plays scripted HTTP answers over plain sockets, with one thread accepting and one more for each
 * connection. The acceptor hands a socket to serve(), which reads and parses the request, gets an
 * answer from next_reply() and writes it with the framing the script chose. Each poll also watches
 * the stop pipe, so the destructor can wake threads waiting there without a timeout. The mutex
 * guards what threads and test share: the script, the recorded requests, the connection threads,
 * the abandoned count and the stopping flag.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::test {

namespace {

// The sizes are compared first, so a prefix does not match and strncasecmp stays within both
// views, which need not end in a zero byte.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Chunk sizes go on the wire in hexadecimal without a prefix: 26 becomes "1a".
std::string hex(std::size_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", value);
    return buffer;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// Without a "?" find() gives npos, and substr(0, npos) is the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// "/a?b=1" gives "b=1"; "/a?" and "/a" both give an empty string.
std::string RecordedRequest::query() const {
    auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// The framing stays at its default, Length, so the size of the body is announced.
ScriptedReply ScriptedReply::json(int status, std::string body, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = "Elsewhere";
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

LoopbackServer::LoopbackServer() : LoopbackServer("127.0.0.1") {}

LoopbackServer::LoopbackServer(const std::string& address_text) : m_address(address_text) {
    sockaddr_in address{};
    if (::inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error("not a loopback address: " + address_text);
    auto stop = corvane::fs::make_pipe();
    if (!stop) throw std::runtime_error("pipe failed");
    m_stop_read = std::move(stop->read);
    m_stop_write = std::move(stop->write);
    m_listen = corvane::fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_listen.valid()) throw std::runtime_error("socket failed");
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, so servers running side by side do not collide;
    // getsockname() below reads back the one it chose.
    address.sin_port = 0;
    if (::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen.get(), 64) != 0)
        throw std::runtime_error("bind failed");
    socklen_t size = sizeof address;
    ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    // The acceptor starts last because it uses the listening socket and the stop pipe at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined before the connection threads are collected, so the
// list can no longer grow. Those threads are then joined without the mutex, because one that is
// finishing may still need it to count an abandoned client.
LoopbackServer::~LoopbackServer() {
    {
        // The flag changes under the mutex so that wait_abandoned() cannot miss it between testing
        // its condition and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Nobody reads this byte, so the pipe stays readable and ends later polls as well as the
    // current ones.
    char byte = 1;
    (void)!::write(m_stop_write.get(), &byte, 1);
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& thread : connections) thread.join();
}

std::string LoopbackServer::origin() const { return "http://" + m_address + ":" + std::to_string(m_port); }

void LoopbackServer::push(ScriptedReply reply) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(reply));
}

void LoopbackServer::set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

RecordedRequest LoopbackServer::last_request() const {
    std::lock_guard lock(m_mutex);
    // ADD_FAILURE does not end the test, so an empty request is returned for the caller to go on
    // with.
    if (m_requests.empty()) {
        ADD_FAILURE() << "the loopback server received no request";
        return {};
    }
    return m_requests.back();
}

std::size_t LoopbackServer::abandoned_count() const {
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

void LoopbackServer::wait_abandoned(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    // A stopping server ends the wait too, so the count may not have been reached on return.
    m_changed.wait(lock, [&] { return m_abandoned >= count || m_stopping; });
}

void LoopbackServer::note_abandoned() {
    {
        std::lock_guard lock(m_mutex);
        ++m_abandoned;
    }
    m_changed.notify_all();
}

void LoopbackServer::accept_loop() {
    while (true) {
        pollfd fds[2] = {{m_listen.get(), POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // The thread's function shares ownership of the descriptor, so the socket outlives this
        // loop pass and is released whichever way serve() returns.
        auto fd = std::make_shared<corvane::fs::UniqueFd>(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd->valid()) continue;
        std::lock_guard lock(m_mutex);
        // A connection accepted while the server stops gets no thread.
        if (m_stopping) return;
        // A finished thread stays in the list until the destructor joins it.
        m_connections.emplace_back([this, fd] { serve(fd->get()); });
    }
}

// The request is recorded first, so a client that has its answer can already be seen in
// requests(). With two replies queued, the first two requests take entries 0 and 1 and the third
// goes to the handler.
ScriptedReply LoopbackServer::next_reply(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        if (m_queue_next < m_queue.size()) return m_queue[m_queue_next++];
        handler = m_handler;
    }
    // The copied handler runs without the mutex, so it may itself call push() or requests(), and a
    // slow one does not hold up other connections.
    if (handler) return handler(request);
    ScriptedReply reply;
    reply.status = 599;
    reply.reason = "Unscripted";
    return reply;
}

// Answers false when the server stops as well as when the client is gone; a caller that must tell
// them apart checks m_stopping.
bool LoopbackServer::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stop_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        // MSG_NOSIGNAL turns a write to a closed client into an error; the default SIGPIPE would
        // end the whole test process.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // send() may take only part: 4000 of 10000 bytes sent leaves 6000 for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool LoopbackServer::hold(int fd) {
    char buffer[4096];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        // Whatever the client still sends is thrown away; only the end of its stream or an error
        // matters here.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return true;  // the client closed its end
    }
}

void LoopbackServer::serve(int fd) {
    // Read the head, then the body by Content-Length.
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[16384];
    // Appends whatever one recv() brings. When it answers false, serve() returns and the
    // incomplete request is neither recorded nor answered.
    auto read_more = [&]() -> bool {
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) return false;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    };
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return;

    RecordedRequest request;
    // These views point into `data`, which may move when read_more() appends to it. The method,
    // target and headers are therefore copied out before the body is read.
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4. A line with fewer than two spaces is dropped unrecorded.
    auto sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(first.substr(sp2 + 1));
    std::size_t length = 0;
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view line = rest.substr(0, end);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
                if (same_name(line.substr(0, colon), "Content-Length")) length = std::stoul(std::string(value));
            }
            // The head was cut before the blank line, so its last header has no line end of its
            // own.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }
    // Skips the four bytes of the blank line. They were found in `data`, so the subtraction below
    // cannot wrap; bytes of the body that came with the head are already counted.
    std::size_t body_start = head_end + 4;
    while (data.size() - body_start < length)
        if (!read_more()) return;
    request.body = data.substr(body_start, length);

    ScriptedReply reply = next_reply(request);
    if (reply.stall_before_status) {
        if (hold(fd)) note_abandoned();
        return;
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n";
    // An endless reply announces no length and ignores the framing, so only the close of the
    // connection could end its body.
    bool endless = reply.endless;
    if (!endless) {
        switch (reply.framing) {
        case ScriptedReply::Framing::Length:
            // With 10 declared and a body of 4 bytes, the client is told 10 and gets 4 before the
            // end of the stream.
            out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
            break;
        case ScriptedReply::Framing::Chunked: out += "Transfer-Encoding: chunked\r\n"; break;
        case ScriptedReply::Framing::Close: break;
        }
    }
    out += "\r\n";

    std::string body;
    if (!endless && reply.framing == ScriptedReply::Framing::Chunked) {
        std::vector<std::string> chunks = reply.chunks;
        if (chunks.empty() && !reply.body.empty()) chunks.push_back(reply.body);
        // The chunk "hello" becomes "5", a line end, "hello" and a line end; the zero chunk after
        // the loop marks the end of the body.
        for (const auto& chunk : chunks) body += hex(chunk.size()) + "\r\n" + chunk + "\r\n";
        body += "0\r\n\r\n";
    } else {
        body = reply.body;
    }

    // The count applies to the framed body, so for chunks it includes the size lines: 4 bytes of
    // the chunk "hello" are "5", the line end and "h". A count beyond the body sends all of it and
    // still stalls.
    if (reply.stall_after_bytes) {
        out += body.substr(0, *reply.stall_after_bytes);
        if (!write_all(fd, out)) return;
        if (hold(fd)) note_abandoned();
        return;
    }
    if (!write_all(fd, out + body)) return;
    if (endless) {
        std::string block(16384, 'x');
        while (write_all(fd, block)) {
        }
        // The writes fail both for a client that left and for a stopping server; only the first
        // counts as abandoned.
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        ++m_abandoned;
        m_changed.notify_all();
        return;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket closes.
    hold(fd);
}

}  // namespace corvane::test
