/*
 * Sends the bridge the messages a page would send and compares the whole JSON envelope that comes
 * back, either ok with a value or not ok with an error text. Commands go in as kind invoke and
 * shell operations as kind call; both pass through one waiting helper, so it makes no difference
 * which thread replies. A fake host stands in for the desktop and records the addresses it is
 * asked to open. The remaining tests cover the free helpers for start arguments and system
 * languages, and the store that holds large answers until they are fetched.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "app/lifetime.h"
#include "bridge.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::shell;

namespace {

// Host whose answers a test sets in advance through the public fields. It holds the App by
// reference, so the App must outlive it.
class HostFake : public BridgeHost {
public:
    explicit HostFake(App& app) : m_app(app) {}
    App& app() override { return m_app; }
    std::optional<std::vector<std::string>> opened_urls() override { return opened; }
    Result<void> open_url(const std::string& url) override {
        // Recorded before the failure check, so an attempt that fails is listed too.
        opened_with_default.push_back(url);
        if (open_failure) return Error(*open_failure);
        return {};
    }
    // No value reaches the page as null, while a list reaches it as an array.
    std::optional<std::vector<std::string>> opened;
    std::vector<std::string> opened_with_default;
    // When set, each open_url call fails with this text.
    std::optional<std::string> open_failure;

private:
    App& m_app;
};

class BridgeTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so every test gets its own temporary home, and a
    // language set in one test is not seen by the next.
    void SetUp() override {
        ::setenv("CORVANE_HOME", (home.path() / "home").c_str(), 1);
        ASSERT_TRUE(setup_application(app));
    }

    // Sends one message and waits for its envelope (from whichever thread answers).
    Json send(const Json& message) {
        return answer_of([&](Bridge::Reply reply) { bridge.handle(message, std::move(reply)); });
    }
    // The same for a message as the page's JSON text.
    Json send_text(const std::string& text) {
        return answer_of([&](Bridge::Reply reply) { bridge.handle_text(text, std::move(reply)); });
    }
    // Hands a reply function to deliver and blocks until it has been called. The predicate looks
    // at the stored envelope, so a reply that arrives before the wait begins is not lost. There is
    // no time limit: a message that is never answered keeps the test waiting here.
    Json answer_of(const std::function<void(Bridge::Reply)>& deliver) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> envelope;
        deliver([&](std::string text) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(envelope.has_value()) << "answered twice";
            envelope = std::move(text);
            // Notifying with the lock still held keeps the waiting thread from returning and
            // destroying the condition variable while it is in use.
            done.notify_all();
        });
        // Locked only after deliver has returned, because a reply given directly inside deliver
        // locks the same mutex on this same thread and would deadlock.
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return envelope.has_value(); });
        return Json::parse(*envelope);
    }
    Json invoke(const std::string& name, Json args = Json::object()) {
        return send({{"kind", "invoke"}, {"name", name}, {"args", args}});
    }
    Json call(const std::string& name, Json args = Json::object()) {
        return send({{"kind", "call"}, {"name", name}, {"args", args}});
    }
    static Json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }
    static Json ok(const Json& value) { return {{"ok", true}, {"value", value}}; }

    test::TempDir home;
    // The order of these members matters: app is built from shell, host from app and bridge from
    // host, and they are destroyed in reverse.
    test::RecordingShell shell{{.queue_posted = true}};
    App app{shell};
    HostFake host{app};
    Bridge bridge{host};
};

}  // namespace

TEST_F(BridgeTest, CommandsAnswerAnEnvelopeWithTheBareErrorText) {
    Json answer = invoke("get_platform_compatibility");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"]["platform"], "linux");

    EXPECT_EQ(invoke("no_such_command"), error("Command no_such_command not found"));
    EXPECT_EQ(invoke("set_language_preference"),
              error("invalid args `value` for command `set_language_preference`: command set_language_preference "
                    "missing required key value"));
    EXPECT_EQ(invoke("set_language_preference", {{"value", "de"}}), ok(nullptr));
    // Reading the value back shows that the command before it took effect and did not just answer
    // ok.
    EXPECT_EQ(invoke("get_language_preference"), ok("de"));
}

TEST_F(BridgeTest, CommandsWithoutArgsGetAnEmptyObject) {
    // A missing args and an explicit null must both act like an empty object. The null value in
    // the answer means that no language has been chosen yet.
    EXPECT_EQ(send({{"kind", "invoke"}, {"name", "get_language_preference"}}), ok(nullptr));
    EXPECT_EQ(send({{"kind", "invoke"}, {"name", "get_language_preference"}, {"args", nullptr}}), ok(nullptr));
}

TEST_F(BridgeTest, WorkerLaneCommandsAnswerFromTheirThread) {
    Json answer = invoke("get_storage_usage");
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_TRUE(answer["value"].contains("totalBytes")) << answer;
}

TEST_F(BridgeTest, MalformedMessagesAreRefused) {
    // In turn: null, a bare string, an array, no kind, no name, a name that is not a string, and
    // an unknown kind. All get the same text, which does not tell the page what was wrong.
    const Json cases[] = {
        Json(nullptr),
        Json("invoke"),
        Json::array({"invoke", "quit_app"}),
        {{"name", "get_platform_compatibility"}},
        {{"kind", "invoke"}},
        {{"kind", "invoke"}, {"name", 7}},
        {{"kind", "eval"}, {"name", "get_platform_compatibility"}},
    };
    for (const auto& message : cases) EXPECT_EQ(send(message), error("Invalid message from the page")) << message;
}

// Nesting is refused at the limit, before anything copies the message.
TEST_F(BridgeTest, DeeplyNestedMessagesAreRefused) {
    // Opens two objects, the message and its args, before the arrays begin. With 510 arrays the
    // depth is 512, which still passes; with 511 it is 513, which does not.
    const std::string head = R"({"kind":"invoke","name":"set_language_preference","args":{"value":"de","deep":)";
    auto nested = [&](size_t arrays) { return head + std::string(arrays, '[') + std::string(arrays, ']') + "}}"; };
    EXPECT_EQ(send_text(nested(510)), ok(nullptr));
    // Shows that the message at the limit was carried out and not only accepted.
    EXPECT_EQ(invoke("get_language_preference"), ok("de"));
    // Both sizes must fail at the same column, that of the 511th bracket, which shows that parsing
    // stops there however long the rest is.
    for (size_t arrays : {511u, 200000u})
        EXPECT_EQ(send_text(nested(arrays)),
                  error("Invalid message from the page: recursion limit exceeded at line 1 column " +
                        std::to_string(head.size() + 511)))
            << arrays;
    // The bridge must still answer ordinary text after the refusals.
    EXPECT_EQ(send_text(R"({"kind":"call","name":"app_version"})"), ok("1.0.6"));
}

TEST_F(BridgeTest, OnlyThePagePermissionSetOfShellOperationsPasses) {
    EXPECT_EQ(call("app_version"), ok("1.0.6"));
    EXPECT_EQ(call("opened_urls"), ok(nullptr));
    host.opened = std::vector<std::string>{"corvane://auth/callback?state=s&code=c&request_id=r"};
    EXPECT_EQ(call("opened_urls"), ok(Json::array({"corvane://auth/callback?state=s&code=c&request_id=r"})));

    // The refusal repeats the name as it was sent. Names are matched exactly, so APP_VERSION is
    // refused although app_version is allowed.
    for (const char* refused : {"save_dialog", "dialog|save", "window_close", "set_position", "updater_check",
                                "global_shortcut_register", "execute", "read_file", "reveal_item", "", "APP_VERSION"})
        EXPECT_EQ(call(refused), error(std::string("Shell operation ") + refused + " is not allowed")) << refused;
}

TEST_F(BridgeTest, ListenersAreCountedPerEventAndEndWithUnlisten) {
    Json first = call("listen", {{"event", "corvane://captured"}, {"target", "any"}});
    Json second = call("listen", {{"event", "corvane://captured"}, {"target", "any"}});
    ASSERT_EQ(first["ok"], true);
    ASSERT_EQ(second["ok"], true);
    // Each subscription needs its own id even for the same event, or ending one could end the
    // other.
    EXPECT_NE(first["value"], second["value"]);
    EXPECT_TRUE(bridge.has_listener("corvane://captured"));
    EXPECT_FALSE(bridge.has_listener("corvane://agent-event"));

    EXPECT_EQ(call("unlisten", {{"event", "corvane://captured"}, {"id", first["value"]}}), ok(nullptr));
    // One of the two subscriptions is left, so the event still counts as listened to.
    EXPECT_TRUE(bridge.has_listener("corvane://captured"));
    EXPECT_EQ(call("unlisten", {{"event", "corvane://captured"}, {"id", second["value"]}}), ok(nullptr));
    EXPECT_FALSE(bridge.has_listener("corvane://captured"));
    // Ending an unknown subscription is harmless.
    EXPECT_EQ(call("unlisten", {{"event", "corvane://captured"}, {"id", 999}}), ok(nullptr));

    call("listen", {{"event", "shell://open-url"}, {"target", "any"}});
    // Drops subscriptions without an unlisten for each of them.
    bridge.reset_listeners();
    EXPECT_FALSE(bridge.has_listener("shell://open-url"));
}

TEST_F(BridgeTest, ListenArgumentsAreChecked) {
    EXPECT_EQ(call("listen", {{"target", "any"}}), error("invalid args `event` for shell operation listen"));
    EXPECT_EQ(call("listen", {{"event", 5}}), error("invalid args `event` for shell operation listen"));
    // Here the event is valid, so the refusal is due to the target alone: any is accepted and main
    // is not.
    EXPECT_EQ(call("listen", {{"event", "x"}, {"target", "main"}}), error("invalid args `target` for shell operation listen"));
    EXPECT_EQ(call("unlisten", {{"event", "x"}}), error("invalid args `id` for shell operation unlisten"));
    // Args that are not an object are refused as a whole, before a single key is looked up.
    EXPECT_EQ(call("open_url", Json::array()), error("invalid args `args` for shell operation open_url"));
    EXPECT_EQ(call("open_url", {{"url", 1}}), error("invalid args `url` for shell operation open_url"));
}

TEST_F(BridgeTest, OpenUrlAcceptsOnlyMailTelAndWebAddresses) {
    const char* allowed[] = {"mailto:support@corvane.app", "tel:+41791234567", "http://example.com",
                             "https://cloud.corvane.app/settings/credits?x=1#y", "HTTPS://EXAMPLE.COM/Path"};
    // Besides foreign schemes, these cover addresses that only look right: one slash, an empty
    // host, nothing after the colon, no scheme, a line break inside and a space in front.
    const char* refused[] = {"file:///etc/passwd", "corvane://auth/callback", "corvane-dev://x", "javascript:alert(1)",
                             "ftp://example.com", "https:/example.com", "http:///etc/passwd", "https://",
                             "mailto:", "//example.com", "example.com", "", "https://a.example/\nb",
                             " https://example.com", "data:text/html,hi", "cvapp://localhost/"};
    for (const char* url : allowed) EXPECT_EQ(call("open_url", {{"url", url}}), ok(nullptr)) << url;
    for (const char* url : refused) EXPECT_EQ(call("open_url", {{"url", url}}), error("Opening this URL is not allowed")) << url;
    // Equality with the whole allowed list shows three things: no refused address reached the
    // host, the order was kept, and the spelling, capitals included, was passed on unchanged.
    EXPECT_EQ(host.opened_with_default, std::vector<std::string>(std::begin(allowed), std::end(allowed)));

    // The host's own error text must reach the page as it is.
    host.open_failure = "No application is set to open https://example.com";
    EXPECT_EQ(call("open_url", {{"url", "https://example.com"}}), error("No application is set to open https://example.com"));
}

TEST(BridgeHelpers, SchemeUrlsKeepOnlyTheApplicationsSchemesInOrder) {
    // The scheme is compared without regard to case and must end at the colon, so CORVANE: passes
    // and corvanex: does not. Slashes are not required, as corvane:x shows.
    std::vector<std::string> args{"/usr/bin/corvane", "corvane-dev://auth/callback?code=1", "--flag",
                                  "https://example.com", "CORVANE://auth/callback", "corvanex://no", "corvane:x"};
    EXPECT_EQ(scheme_urls(args),
              (std::vector<std::string>{"corvane-dev://auth/callback?code=1", "CORVANE://auth/callback", "corvane:x"}));
    EXPECT_TRUE(scheme_urls({}).empty());
}

TEST(BridgeHelpers, SystemLanguagesFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> tags;
    };
    // Entries of LANGUAGE come first, split at colons, followed by one locale: LC_ALL if set, else
    // LC_MESSAGES, else LANG. For example, LANGUAGE fr_CH:fr:en with LANG fr_CH.UTF-8 gives fr-CH,
    // fr, en, as the repeated fr-CH is dropped. Encoding and modifier are cut off; C, POSIX, empty
    // entries and malformed names give nothing.
    const Case cases[] = {
        {{}, {}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANG", "POSIX"}}, {}},
        {{{"LANG", "de_CH.UTF-8"}}, {"de-CH"}},
        {{{"LANGUAGE", "fr_CH:fr:en"}, {"LANG", "fr_CH.UTF-8"}}, {"fr-CH", "fr", "en"}},
        {{{"LC_ALL", "sr_RS.UTF-8@latin"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "it_IT"}}, {"sr-RS"}},
        {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "it_IT"}}, {"pt-BR"}},
        {{{"LANGUAGE", ":de::"}, {"LANG", "de_DE.UTF-8"}}, {"de", "de-DE"}},
        {{{"LANGUAGE", "x\"y"}, {"LANG", "en_US"}}, {"en-US"}},
    };
    for (const auto& c : cases) {
        // Like getenv, the lookup gives null for a variable that is not set, so the test does not
        // depend on the environment it runs in.
        auto tags = system_languages([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(tags, c.tags);
    }
}

TEST(LargeAnswers, HeldAnswersAreHandedOverOnceAndDroppedWhenStale) {
    LargeAnswers held;
    // The time is passed in by the caller, so the test can move past the keeping time without
    // sleeping.
    auto start = std::chrono::steady_clock::now();
    std::string envelope = envelope_ok("\"" + std::string(LargeAnswers::k_threshold, 'x') + "\"");
    ASSERT_TRUE(LargeAnswers::is_large(envelope));
    EXPECT_FALSE(LargeAnswers::is_large(envelope_ok("1")));

    // The page gets a small JSON note with a path under large in place of the envelope, and take
    // exchanges that path for the text.
    Json first = Json::parse(held.hold(envelope, start));
    Json second = Json::parse(held.hold("second", start));
    ASSERT_TRUE(first["large"].is_string());
    std::string path = first["large"].get<std::string>();
    EXPECT_TRUE(path.starts_with(LargeAnswers::k_prefix));
    EXPECT_NE(path, second["large"].get<std::string>());

    EXPECT_EQ(held.take(path), envelope);
    // The first take removed the entry, so the same path gives nothing the second time. The bare
    // prefix and a path outside it give nothing either.
    EXPECT_EQ(held.take(path), std::nullopt);
    EXPECT_EQ(held.take(std::string(LargeAnswers::k_prefix)), std::nullopt);
    EXPECT_EQ(held.take("/index.html"), std::nullopt);

    // Holding a later answer drops the ones nobody fetched in time; a fresh one stays.
    held.hold("third", start + LargeAnswers::k_keep + std::chrono::seconds(1));
    EXPECT_EQ(held.take(second["large"].get<std::string>()), std::nullopt);
}
