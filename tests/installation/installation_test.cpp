/*
 * Tests the installation's ID, the heartbeat that reports it, and the check whether a running
 * program's file was deleted. An ID document that exists is used or refused as it stands; without
 * one, a valid device ID from `auth.json` is taken over, and failing that a new ID is made. The ID
 * tests call the library in this process and redirect it through an environment variable, while
 * the heartbeat and agent tests start the headless program with its own home and read the ID or
 * the error from outside.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/utsname.h>

#include "installation/installation.h"
#include "lib/fs.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// Points the home at a temporary directory for one test.
struct Home {
    // The directory exists before the constructor body uses its path, and it is deleted only after
    // the destructor body has put the variable back.
    TempDir dir;
    std::string saved;
    // Tells a variable that was unset from one that was set to an empty string, so that the
    // destructor restores the exact state.
    bool had = false;
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change. The environment belongs to the whole process, so threads that read it must be
    // finished before this object goes.
    Home() {
        if (const char* v = std::getenv("CORVANE_HOME")) {
            had = true;
            saved = v;
        }
        ::setenv("CORVANE_HOME", dir.path().c_str(), 1);
    }
    ~Home() {
        if (had)
            ::setenv("CORVANE_HOME", saved.c_str(), 1);
        else
            ::unsetenv("CORVANE_HOME");
    }
    std::filesystem::path operator/(const std::string& n) const { return dir / n; }
};

// The form of a freshly made random UUID: lower case, with the version digit 4 opening the third
// group and the variant digit 8, 9, a or b opening the fourth.
const std::regex k_new_id("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Accepted are 32 bare digits, the hyphenated form, and that form in braces or after `urn:uuid:`.
// Digits may be in either case, but the prefix must be lower case. The refused values include a
// final `g`, parentheses for braces, and 31 digits instead of 32.
TEST(InstallationId, AcceptedForms) {
    for (const char* ok : {"0123456789abcdefABCDEF0123456789", "01234567-89ab-cdef-0123-456789ABCDEF",
                           "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"})
        EXPECT_TRUE(installation::is_accepted_uuid(ok)) << ok;
    for (const char* bad : {"", "word", "01234567-89ab-cdef-0123-456789abcdeg", "(01234567-89ab-cdef-0123-456789abcdef)",
                            "URN:UUID:01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcde"})
        EXPECT_FALSE(installation::is_accepted_uuid(bad)) << bad;
}

TEST(InstallationId, CreatedOnceInThreeLinesAndStable) {
    Home home;
    // The launch policy forces real threads; without it both calls could be put off until `get`
    // and run one after the other, with no race to test.
    auto first = std::async(std::launch::async, [] { return installation::load_or_create_id(); });
    auto second = std::async(std::launch::async, [] { return installation::load_or_create_id(); });
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a.ok()) << a.error_text();
    ASSERT_TRUE(b.ok());
    // Whichever call comes second must return the ID of the first instead of storing its own.
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(std::regex_match(*a, k_new_id)) << *a;
    EXPECT_EQ(read_file(home / "installation.json"), "{\n  \"installationId\": \"" + *a + "\"\n}\n");
}

// The braces and capitals are kept, although a newly made ID would have neither. An empty,
// mistyped, missing or unreadable device ID is no error; a new ID is made instead.
TEST(InstallationId, TakesOverAValidDeviceIdCharacterForCharacter) {
    struct Case {
        const char* auth;
        bool taken;
    } cases[] = {
        {R"({"deviceId": "{0123ABCD-89AB-CDEF-0123-456789ABCDEF}"})", true},
        {R"({"deviceId": ""})", false},
        {R"({"deviceId": 5})", false},
        {R"({})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Each row gets its own home, so an ID stored for one row cannot answer the next.
        Home home;
        write_file(home / "auth.json", c.auth);
        auto id = installation::load_or_create_id();
        ASSERT_TRUE(id.ok()) << c.auth;
        if (c.taken)
            EXPECT_EQ(*id, "{0123ABCD-89AB-CDEF-0123-456789ABCDEF}");
        else
            EXPECT_TRUE(std::regex_match(*id, k_new_id)) << c.auth;
    }
}

TEST(InstallationId, ExistingDocumentsAreReadNeverRepaired) {
    struct Case {
        const char* document;
        const char* answer;  // id, or error text prefix
        bool ok;
    } cases[] = {
        {R"({"installationId": "01234567-89ab-cdef-0123-456789abcdef", "extra": [1]})", "01234567-89ab-cdef-0123-456789abcdef", true},
        {R"({"installationId": "word"})", "Invalid installation ID", false},
        {"", "Invalid installation.json: EOF while parsing a value", false},
        {R"([])", "Invalid installation.json: invalid type: sequence, expected struct InstallationDocument", false},
        {R"({"other": 1})", "Invalid installation.json: missing field `installationId`", false},
    };
    for (const auto& c : cases) {
        Home home;
        // The file exists in every row, even where it is empty, and an empty file counts as a
        // broken document, not as a missing one. Unknown keys such as `extra` are tolerated.
        write_file(home / "installation.json", c.document);
        auto id = installation::load_or_create_id();
        if (c.ok) {
            ASSERT_TRUE(id.ok()) << id.error_text();
            EXPECT_EQ(*id, c.answer);
        } else {
            ASSERT_FALSE(id.ok()) << c.document;
            // Compares the beginning only, because a parser message may go on with the position.
            EXPECT_EQ(id.error_text().rfind(c.answer, 0), 0u) << id.error_text();
        }
        // The file must be byte for byte the same, also after an error: a broken document is
        // reported and not replaced by a new ID.
        EXPECT_EQ(read_file(home / "installation.json"), c.document);
    }
}

TEST(Heartbeat, SendsSortedBodyAndMapsStatus) {
    TempDir home;
    LoopbackServer server;
    // The replies are handed out in order: the first report gets 204 and succeeds, the second gets
    // 404.
    ScriptedReply accepted;
    accepted.status = 204;
    server.push(accepted);
    ScriptedReply missing;
    missing.status = 404;
    // The server's own wording must not appear in the error, which shows the registered phrase
    // `Not Found`.
    missing.reason = "Gone Fishing";
    server.push(missing);
    Headless app({"--home", home.path().string(), "--cloud-url", server.origin()});
    EXPECT_EQ(app.call("report_store_installation")["value"], nullptr);
    auto request = server.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/api/desktop/installations/heartbeat");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The report carries no credentials; the ID in the body is all that identifies the
    // installation.
    EXPECT_FALSE(request.header("Authorization").has_value());
    std::string doc = read_file(home / "installation.json");
    // Skips the colon, the space and the quote, then takes the 36 characters of a hyphenated UUID.
    // This relies on the document having a single key.
    std::string id = doc.substr(doc.find(": \"") + 3, 36);
    // The expected architecture is asked from the running system, so the test holds on any
    // machine.
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    // An exact comparison, so the keys have to stay in alphabetical order without spaces between
    // them.
    EXPECT_EQ(request.body, R"({"appVersion":"1.0.6","arch":")" + std::string(names.machine) +
                                R"(","channel":"microsoft-store","installationId":")" + id + R"(","platform":"linux"})");
    EXPECT_EQ(app.call("report_store_installation")["error"], "Corvane could not report this installation (404 Not Found)");
    EXPECT_EQ(app.finish(), 0);
}

TEST(Heartbeat, FollowsTenRedirectsAndRefusesTheEleventh) {
    for (int hops : {10, 11}) {
        TempDir home;
        LoopbackServer server;
        server.set_handler([&](const RecordedRequest& r) {
            // `/hop/` is five characters long, so `/hop/10` gives 10; the heartbeat's own path
            // counts as 0.
            int n = r.path().rfind("/hop/", 0) == 0 ? std::stoi(r.path().substr(5)) : 0;
            // With 10 hops, the paths 0 to 9 redirect ten times and `/hop/10` accepts. With 11,
            // `/hop/10` redirects once more, and that eleventh redirect is refused. Status 307
            // keeps the method and body, which is why the last request must still be a POST with
            // the ID.
            if (n < hops) return ScriptedReply::redirect(307, server.origin() + "/hop/" + std::to_string(n + 1));
            ScriptedReply accepted;
            accepted.status = 204;
            return accepted;
        });
        Headless app({"--home", home.path().string(), "--cloud-url", server.origin()});
        Json answer = app.call("report_store_installation");
        if (hops == 10) {
            EXPECT_EQ(answer["value"], nullptr) << answer.dump();
            auto last = server.last_request();
            EXPECT_EQ(last.method, "POST");
            EXPECT_EQ(last.path(), "/hop/10");
            EXPECT_NE(last.body.find("\"installationId\""), std::string::npos);
        } else {
            // No status stands in the text here, unlike after a 404, because the exchange failed
            // without a final answer.
            EXPECT_EQ(answer["error"], "Corvane could not report this installation");
        }
        EXPECT_EQ(app.finish(), 0);
    }
}

TEST(Heartbeat, InvalidIdSendsNothingAndUnreachableServiceHasItsText) {
    TempDir home;
    write_file(home / "installation.json", R"({"installationId": "word"})");
    LoopbackServer server;
    Headless app({"--home", home.path().string(), "--cloud-url", server.origin()});
    EXPECT_EQ(app.call("report_store_installation")["error"], "Invalid installation ID");
    // The ID is loaded before the service is contacted, so a bad one stops the report early.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(app.finish(), 0);

    // A second home is needed, since the broken ID in the first would fail before any connection
    // is tried.
    TempDir other;
    Headless offline({"--home", other.path().string(), "--cloud-url", "http://127.0.0.1:9"});
    EXPECT_EQ(offline.call("report_store_installation")["error"], "Corvane could not report this installation");
    EXPECT_EQ(offline.finish(), 0);
}

}  // namespace

// A running program's link reaches its file after every name of it went: that, and only that,
// counts as removed. Renaming the file (a reinstall moves the old tree aside first) is not.
TEST(ProgramRemoved, OnlyWhenTheFileHasNoNameLeft) {
    TempDir dir;
    write_file(dir / "corvane", "program");
    // The open descriptor keeps the file's contents alive after its last name is gone, as the
    // kernel does for a running program, and its link under /proc behaves like the one to the
    // program.
    fs::UniqueFd held(::open((dir / "corvane").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const std::filesystem::path link = "/proc/self/fd/" + std::to_string(held.get());
    EXPECT_FALSE(installation::program_removed(link));
    // The link follows the file to its new name, so a rename does not count as removal. Only the
    // deletion of `moved` takes away the last name.
    std::filesystem::rename(dir / "corvane", dir / "moved");
    EXPECT_FALSE(installation::program_removed(link));
    std::filesystem::remove(dir / "moved");
    EXPECT_TRUE(installation::program_removed(link));
    // A path that never existed is not taken for a removed program.
    EXPECT_FALSE(installation::program_removed(dir / "never-there"));
    EXPECT_FALSE(installation::program_removed());  // this test program is where it was
}

// A copy of the driver in its own installation directory, without a runtime beside it, asks for a
// reinstall; once that directory is deleted under it (a reinstall or removal while it runs), it
// asks for a restart instead.
TEST(ProgramRemoved, AnAgentStartAsksForARestartOnceTheInstallationWentUnderIt) {
    TempDir prefix, home;
    // The test deletes this directory later, so it works on a copy and leaves the built program
    // alone. The home is a separate directory and survives the deletion.
    std::filesystem::copy_file(built_binary("corvane-headless"), prefix / "corvane-headless");
    // 4294967296 bytes are 4 GiB, above the 2 GiB that the storage check asks for, so lack of
    // space cannot be the reason for a refusal.
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296"}, {}, {}, prefix / "corvane-headless");
    app.harness("set_clipboard", Json::parse(R"({"text":"hello"})"));
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    // The capture is complete once its event arrives. With a capture and a saved agent model in
    // place, the errors below concern the runtime and not missing input.
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    Json model = Json::object({{"id", "agent"}, {"name", "Agent"}, {"capability", "agent"}, {"kind", "custom-openai"},
                               {"baseUrl", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"apiKey", "sk-test"}});
    Json saved = app.call("save_ai_models", Json::object({{"input", Json::object({{"models", Json::array({model})}})}}));
    ASSERT_TRUE(saved["ok"].get<bool>()) << dump(saved);
    // Both calls use the same run, so the state of the installation directory is the one thing
    // that differs between them.
    const Json run = Json::object({{"runId", "0f8fad5b-d9cb-469f-a165-70867728950e"}});

    EXPECT_EQ(app.call("prepare_agent", run)["error"], "The embedded Ostra Agent runtime is missing from this build");
    // Linux lets a running program go on after its file is deleted, so the next call is still
    // answered, now with the request to restart.
    std::filesystem::remove_all(prefix.path());
    EXPECT_EQ(app.call("prepare_agent", run)["error"], installation::k_removed_while_running);
    EXPECT_EQ(app.finish(), 0) << app.stderr_text();
}
