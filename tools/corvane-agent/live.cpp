#include "live.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "ai/model_config.h"
#include "ai/provider_protocol.h"
#include "http/client.h"
#include "lib/json.h"
#include "lib/secret.h"

namespace corvane::agent_standin {

namespace {

constexpr std::size_t k_max_answer_bytes = 8 << 20;
constexpr std::size_t k_max_read_bytes = 1 << 20;
constexpr int k_max_rounds = 40;
constexpr long k_request_time_limit_ms = 300000;

std::mutex g_output;

void emit(const FreeJson& event) {
    std::string line = dump(event) + "\n";
    std::lock_guard lock(g_output);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

FreeJson event(const char* type) {
    FreeJson e = FreeJson::object();
    e["type"] = type;
    return e;
}

std::string system_error(int error) { return std::strerror(error); }

// Takes a key out of a parsed command, wiping the parsed copy.
SecretBytes take_key(FreeJson& entry) {
    if (!entry.contains("apiKey") || !entry["apiKey"].is_string()) return {};
    std::string& text = entry["apiKey"].get_ref<std::string&>();
    SecretBytes key(text);
    wipe_string(text);
    return key;
}

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value = -1) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The working copy: every path the model names is resolved beneath its root by openat2, which
// refuses absolute symlinks and any `..` (from the path or a symlink) that would leave it.
class WorkingCopy {
public:
    Result<void> open(const std::string& root) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Error("The working copy cannot be opened: " + system_error(errno));
        m_root = FileDescriptor(fd);
        return {};
    }

    Result<std::string> list_files(const FreeJson& args) {
        auto rel = TRY(relative_path(args, true));
        FileDescriptor dir = TRY(open_beneath(rel, O_RDONLY | O_DIRECTORY, 0));
        DIR* stream = ::fdopendir(dir.fd);
        if (!stream) return Error(system_error(errno));
        dir.fd = -1;  // owned by the stream now
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(stream)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                name += "/";
            names.push_back(std::move(name));
        }
        ::closedir(stream);
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& name : names) out += name + "\n";
        return out.empty() ? std::string("(empty directory)") : out;
    }

    Result<std::string> read_file(const FreeJson& args) {
        auto rel = TRY(relative_path(args, false));
        FileDescriptor file = TRY(open_beneath(rel, O_RDONLY, 0));
        struct stat st;
        if (::fstat(file.fd, &st) != 0) return Error(system_error(errno));
        if (!S_ISREG(st.st_mode)) return Error(rel + " is not a file");
        if (static_cast<std::size_t>(st.st_size) > k_max_read_bytes)
            return Error(rel + " is too large to read (" + std::to_string(st.st_size) + " bytes)");
        std::string content;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(file.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(system_error(errno));
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > k_max_read_bytes) return Error(rel + " is too large to read");
        }
        return content;
    }

    Result<std::string> write_file(const FreeJson& args) {
        auto rel = TRY(relative_path(args, false));
        if (!args.contains("content") || !args["content"].is_string()) return Error("content must be a string");
        const std::string& content = args["content"].get_ref<const std::string&>();
        TRY(make_parents(rel));
        FileDescriptor file = TRY(open_beneath(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(file.fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(system_error(errno));
            done += static_cast<std::size_t>(n);
        }
        return "Wrote " + std::to_string(content.size()) + " bytes to " + rel;
    }

    Result<std::string> delete_file(const FreeJson& args) {
        auto rel = TRY(relative_path(args, false));
        auto slash = rel.rfind('/');
        std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        FileDescriptor dir = TRY(open_beneath(parent, O_RDONLY | O_DIRECTORY, 0));
        struct stat st;
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error(system_error(errno));
        if (S_ISDIR(st.st_mode)) return Error(rel + " is a directory");
        if (::unlinkat(dir.fd, name.c_str(), 0) != 0) return Error(system_error(errno));
        return "Deleted " + rel;
    }

private:
    // The `path` argument as a clean relative path ("." for the root when allowed).
    static Result<std::string> relative_path(const FreeJson& args, bool root_allowed) {
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
            return Error("path must be a string");
        const std::string& path = args["path"].get_ref<const std::string&>();
        if (path.find('\0') != std::string::npos) return Error("path must not contain NUL");
        if (!path.empty() && path[0] == '/') return Error("Absolute paths are not allowed: use a path relative to the working copy");
        std::string clean;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            std::string part = path.substr(start, end - start);
            start = end + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") return Error("Paths must stay inside the working copy: `..` is not allowed");
            if (!clean.empty()) clean += '/';
            clean += part;
        }
        if (clean.empty()) {
            if (!root_allowed) return Error("path must name a file");
            return std::string(".");
        }
        return clean;
    }

    Result<FileDescriptor> open_beneath(const std::string& rel, int flags, mode_t mode) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, m_root.fd, rel.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd < 0) {
            if (errno == EXDEV || errno == ELOOP) return Error(rel + " leads outside the working copy");
            return Error(rel + ": " + system_error(errno));
        }
        return FileDescriptor(static_cast<int>(fd));
    }

    // Creates the missing directories of a file's path, each one checked beneath the root.
    Result<void> make_parents(const std::string& rel) {
        std::size_t slash = 0;
        while ((slash = rel.find('/', slash)) != std::string::npos) {
            std::string dir = rel.substr(0, slash);
            auto opened = open_beneath(dir, O_RDONLY | O_DIRECTORY, 0);
            if (!opened) {
                auto cut = dir.rfind('/');
                std::string parent = cut == std::string::npos ? "." : dir.substr(0, cut);
                std::string name = cut == std::string::npos ? dir : dir.substr(cut + 1);
                FileDescriptor above = TRY(open_beneath(parent, O_RDONLY | O_DIRECTORY, 0));
                if (::mkdirat(above.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
                    return Error(dir + ": " + system_error(errno));
                TRY(open_beneath(dir, O_RDONLY | O_DIRECTORY, 0));
            }
            ++slash;
        }
        return {};
    }

    FileDescriptor m_root;
};

struct Model {
    std::string id;
    std::string kind;
    std::string base_url;
    std::string model;
    SecretBytes api_key;
};

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

enum class Outcome { Done, Aborted, Failed };

class Session {
public:
    Session() : m_multi(curl_multi_init()) {}
    ~Session() { curl_multi_cleanup(m_multi); }

    // Main thread: one input line.
    bool handle(FreeJson& command) {
        const std::string type = command.is_object() ? command.value("type", "") : "";
        if (type == "shutdown") return false;
        if (type == "start" && !m_started) {
            m_started = true;
            start(command);
        } else if (type == "follow_up" && m_started) {
            if (command.contains("credentials") && command["credentials"].is_array()) {
                std::lock_guard lock(m_mutex);
                for (auto& entry : command["credentials"]) {
                    if (!entry.is_object()) continue;
                    SecretBytes key = take_key(entry);
                    for (auto& m : m_models)
                        if (m.id == entry.value("id", "")) m.api_key = key;
                }
            }
            if (command.contains("prompt") && command["prompt"].is_string()) queue(command["prompt"].get<std::string>());
        } else if (type == "abort") {
            std::lock_guard lock(m_mutex);
            if (m_running) {
                m_abort = true;
                m_prompts.clear();
                curl_multi_wakeup(m_multi);
            } else if (!m_prompts.empty()) {
                // The turn had not begun yet: it never will.
                m_prompts.clear();
                emit(event("aborted"));
            }
        }
        return true;
    }

    // Main thread, at shutdown or end of input: stops a running turn without a word.
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_abort = true;
            curl_multi_wakeup(m_multi);
        }
        m_changed.notify_all();
        if (m_worker.joinable()) m_worker.join();
    }

private:
    void start(FreeJson& command) {
        m_agent_model_id = command.value("agentModelId", "");
        if (command.contains("models") && command["models"].is_array()) {
            for (auto& entry : command["models"]) {
                if (!entry.is_object()) continue;
                Model m;
                m.id = entry.value("id", "");
                m.kind = entry.value("kind", "");
                m.base_url = entry.value("baseUrl", "");
                m.model = entry.value("model", "");
                m.api_key = take_key(entry);
                m_models.push_back(std::move(m));
            }
        }
        std::string selected;
        if (command.contains("selectedPaths") && command["selectedPaths"].is_array())
            for (const auto& p : command["selectedPaths"])
                if (p.is_string()) selected += "\n- " + p.get<std::string>();
        m_messages.push_back(message("system",
                                     "You edit files in a working copy by calling the tools list_files, read_file, "
                                     "write_file and delete_file with paths relative to it. The user selected:" +
                                         selected + "\nRead before you change a file, then answer briefly."));
        auto opened = m_copy.open(command.value("workspaceRoot", ""));
        m_worker = std::thread([this] { work(); });
        if (!opened) {
            FreeJson failed = event("failed");
            failed["error"] = opened.error_text();
            emit(failed);
            return;
        }
        m_ready = true;
        emit(event("ready"));
        if (command.contains("prompt") && command["prompt"].is_string()) queue(command["prompt"].get<std::string>());
    }

    void queue(std::string prompt) {
        std::lock_guard lock(m_mutex);
        m_prompts.push_back(std::move(prompt));
        m_changed.notify_all();
    }

    static FreeJson message(const char* role, const std::string& content) {
        FreeJson m = FreeJson::object();
        m["role"] = role;
        m["content"] = content;
        return m;
    }

    // Worker thread: one turn at a time, in the order the prompts came.
    void work() {
        for (;;) {
            std::string prompt;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || !m_prompts.empty(); });
                if (m_quit) return;
                prompt = std::move(m_prompts.front());
                m_prompts.pop_front();
                m_running = true;
                m_abort = false;
            }
            const std::size_t before = m_messages.size();
            std::string error;
            Outcome outcome = m_ready ? turn(prompt, error) : (error = "Ostra Agent is not ready", Outcome::Failed);
            // An unfinished turn leaves no half conversation behind for the next one.
            if (outcome != Outcome::Done) {
                auto& kept = m_messages.get_ref<FreeJson::array_t&>();
                kept.resize(before);
            }
            bool quit;
            {
                std::lock_guard lock(m_mutex);
                m_running = false;
                m_abort = false;
                quit = m_quit;
            }
            if (quit) return;
            if (outcome == Outcome::Done) {
                emit(event("completed"));
            } else if (outcome == Outcome::Aborted) {
                emit(event("aborted"));
            } else {
                FreeJson failed = event("failed");
                failed["error"] = error;
                emit(failed);
            }
        }
    }

    bool aborted() {
        std::lock_guard lock(m_mutex);
        return m_abort;
    }

    Outcome turn(const std::string& prompt, std::string& error) {
        // A follow-up may bring a fresh key meanwhile; the turn uses the one it started with.
        std::optional<Model> agent;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& m : m_models)
                if (m.id == m_agent_model_id) agent = m;
        }
        if (!agent) {
            error = "The Agent model is missing from the start command";
            return Outcome::Failed;
        }
        if (ai::provider_protocol(agent->kind) != ai::k_protocol_openai) {
            error = "This agent speaks only OpenAI-compatible providers; " + ai::provider_label(agent->kind) +
                    " is not supported";
            return Outcome::Failed;
        }
        m_messages.push_back(message("user", prompt));
        for (int round = 0; round < k_max_rounds; ++round) {
            if (aborted()) return Outcome::Aborted;
            FreeJson activity = event("activity");
            activity["phase"] = "thinking";
            emit(activity);
            FreeJson answer;
            Outcome sent = request(*agent, answer, error);
            if (sent != Outcome::Done) return sent;
            if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
                answer["choices"].empty() || !answer["choices"][0].is_object() ||
                !answer["choices"][0].contains("message") || !answer["choices"][0]["message"].is_object()) {
                error = "The provider's answer has no message";
                return Outcome::Failed;
            }
            FreeJson said = answer["choices"][0]["message"];
            if (said.contains("content") && said["content"].is_string() && !said["content"].get_ref<const std::string&>().empty()) {
                FreeJson responding = event("activity");
                responding["phase"] = "responding";
                emit(responding);
                FreeJson delta = event("text_delta");
                delta["text"] = said["content"];
                emit(delta);
            }
            FreeJson kept = FreeJson::object();
            kept["role"] = "assistant";
            kept["content"] = said.contains("content") ? said["content"] : FreeJson(nullptr);
            const bool has_calls = said.contains("tool_calls") && said["tool_calls"].is_array() && !said["tool_calls"].empty();
            if (has_calls) kept["tool_calls"] = said["tool_calls"];
            m_messages.push_back(kept);
            if (!has_calls) return Outcome::Done;
            for (const auto& call : said["tool_calls"]) {
                if (aborted()) return Outcome::Aborted;
                m_messages.push_back(run_tool(call));
            }
        }
        error = "The agent stopped after " + std::to_string(k_max_rounds) + " model requests without finishing";
        return Outcome::Failed;
    }

    // Runs one tool call with its events; answers the tool message for the conversation.
    FreeJson run_tool(const FreeJson& call) {
        std::string id = call.is_object() ? call.value("id", "") : "";
        std::string name;
        FreeJson args = FreeJson::object();
        std::string raw_args;
        if (call.is_object() && call.contains("function") && call["function"].is_object()) {
            name = call["function"].value("name", "");
            raw_args = call["function"].value("arguments", "");
        }
        bool parsed = true;
        try {
            args = raw_args.empty() ? FreeJson::object() : FreeJson::parse(raw_args);
        } catch (...) {
            parsed = false;
            args = raw_args;
        }
        FreeJson start = event("tool_start");
        start["toolCallId"] = id;
        start["name"] = name;
        start["args"] = args;
        emit(start);

        Result<std::string> result = Error("The arguments are not JSON");
        if (parsed) {
            if (name == "list_files") result = m_copy.list_files(args);
            else if (name == "read_file") result = m_copy.read_file(args);
            else if (name == "write_file") result = m_copy.write_file(args);
            else if (name == "delete_file") result = m_copy.delete_file(args);
            else result = Error("Unknown tool " + name);
        }
        const bool failed = !result.ok();
        std::string text = failed ? "Error: " + result.error_text() : result.value();
        FreeJson update = event("tool_update");
        update["toolCallId"] = id;
        update["text"] = text;
        emit(update);
        FreeJson end = event("tool_end");
        end["toolCallId"] = id;
        end["isError"] = failed;
        emit(end);

        FreeJson reply = FreeJson::object();
        reply["role"] = "tool";
        reply["tool_call_id"] = id;
        reply["content"] = text;
        return reply;
    }

    static FreeJson tool(const char* name, const char* description, bool with_content) {
        FreeJson properties = FreeJson::object();
        properties["path"] = {{"type", "string"}, {"description", "Path relative to the working copy"}};
        FreeJson required = FreeJson::array({"path"});
        if (with_content) {
            properties["content"] = {{"type", "string"}, {"description", "The whole new content of the file"}};
            required.push_back("content");
        }
        FreeJson function = {{"name", name},
                             {"description", description},
                             {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required}}}};
        return {{"type", "function"}, {"function", function}};
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* body = static_cast<std::string*>(user);
        if (body->size() + size * count > k_max_answer_bytes) return 0;  // ends the transfer
        body->append(data, size * count);
        return size * count;
    }

    // POST {baseUrl}/chat/completions. An abort wakes the transfer loop at once and ends it.
    Outcome request(const Model& agent, FreeJson& answer, std::string& error) {
        auto url = ai::endpoint(agent.base_url, "chat/completions");
        if (!url) {
            error = url.error_text();
            return Outcome::Failed;
        }
        FreeJson body = FreeJson::object();
        body["model"] = agent.model;
        body["messages"] = m_messages;
        body["tools"] = FreeJson::array({tool("list_files", "List the entries of a directory (\".\" for the root).", false),
                                         tool("read_file", "Read a text file.", false),
                                         tool("write_file", "Create or replace a file with the given content.", true),
                                         tool("delete_file", "Delete a file.", false)});
        const std::string payload = dump(body);

        std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
        if (!easy) {
            error = "The HTTP client could not be set up";
            return Outcome::Failed;
        }
        std::string authorization = "Authorization: Bearer " + std::string(agent.api_key.view());
        curl_slist* list = curl_slist_append(nullptr, authorization.c_str());
        wipe_string(authorization);
        list = list ? curl_slist_append(list, "Content-Type: application/json") : nullptr;
        list = list ? curl_slist_append(list, "Expect:") : nullptr;
        std::unique_ptr<curl_slist, CurlListDeleter> headers(list);
        if (!headers) {
            error = "The HTTP client could not be set up";
            return Outcome::Failed;
        }
        std::string received;
        char curl_error[CURL_ERROR_SIZE] = {};
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url->c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, k_request_time_limit_ms);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Session::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl_error);

        curl_multi_add_handle(m_multi, e);
        CURLcode result = CURLE_OK;
        bool done = false;
        bool stopped = false;
        while (!done) {
            if (aborted()) {
                stopped = true;
                break;
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (!done) curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(m_multi, e);
        if (stopped) return Outcome::Aborted;
        if (result != CURLE_OK) {
            error = "The provider request failed: " +
                    std::string(curl_error[0] ? curl_error : curl_easy_strerror(result));
            return Outcome::Failed;
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        FreeJson parsed;
        bool is_json = true;
        try {
            parsed = FreeJson::parse(received);
        } catch (...) {
            is_json = false;
        }
        if (status < 200 || status > 299) {
            error = "The provider answered HTTP " + std::to_string(status);
            if (is_json && parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
                parsed["error"].contains("message") && parsed["error"]["message"].is_string())
                error += ": " + parsed["error"]["message"].get<std::string>();
            return Outcome::Failed;
        }
        if (!is_json) {
            error = "The provider's answer is not JSON";
            return Outcome::Failed;
        }
        answer = std::move(parsed);
        return Outcome::Done;
    }

    CURLM* m_multi;
    WorkingCopy m_copy;
    std::vector<Model> m_models;
    std::string m_agent_model_id;
    FreeJson m_messages = FreeJson::array();  // the worker's alone once it runs
    bool m_started = false;
    bool m_ready = false;
    std::thread m_worker;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_prompts;
    bool m_running = false;
    bool m_abort = false;
    bool m_quit = false;
};

}  // namespace

int run_live() {
    // Sets up libcurl with the core's allocator, which zeroes every block it frees: the request
    // carries the key.
    if (!http::Client::create({})) {
        std::fputs("corvane-agent: the HTTP client could not be set up\n", stderr);
        return 1;
    }
    Session session;
    std::string line;
    while (std::getline(std::cin, line)) {
        FreeJson command;
        try {
            command = FreeJson::parse(line);
        } catch (...) {
            wipe_string(line);
            continue;
        }
        wipe_string(line);
        if (!session.handle(command)) break;
    }
    session.finish();
    return 0;
}

}  // namespace corvane::agent_standin
