// The shortcut and tray commands and handlers in corvane-headless: the fake shell accepts every
// binding, keeps the tray menu and records window calls.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;

namespace {

std::vector<std::string> home_args(const TempDir& home) { return {"--home", home.path().string()}; }

// The harness wraps its answer in an object, so only the "value" member is handed on. `op` names
// what is read, such as "window_calls" or "tray_menu".
Json calls(Headless& app, const char* op) { return app.harness(op)["value"]; }

// Window calls made since `from`.
Json window_calls_since(Headless& app, size_t from) {
    // The app's list keeps growing through a test, so the whole of it is fetched and the part
    // before `from` skipped. A test passes the number of calls it has already checked; when
    // nothing was added since, the result is an empty array and not null.
    Json all = calls(app, "window_calls");
    Json tail = Json::array();
    for (size_t i = from; i < all.size(); ++i) tail.push_back(all[i]);
    return tail;
}

TEST(HeadlessShortcuts, StartRegistersAndStoresTheThreeBindings) {
    TempDir home;
    // Only one binding is stored, and in capitals. It must come back in canonical form, while the
    // other two actions get their defaults. The default of newTask also uses KeyK but has other
    // modifiers, so the two don't clash.
    write_file(home / "settings.json", R"({"globalShortcut":"Alt+Super+KeyK","language":"de"})");
    Headless app(home_args(home));
    EXPECT_EQ(dump(app.call("get_shortcuts")["value"]),
              R"({"useClipboard":"alt+super+KeyK","newTask":"shift+super+KeyK","openApp":"shift+alt+Space"})");
    EXPECT_EQ(calls(app, "shortcut_calls"),
              Json::parse(R"(["register alt+super+KeyK","register shift+super+KeyK","register shift+alt+Space"])"));
    FreeJson doc = FreeJson::parse(read_file(home / "settings.json"));
    EXPECT_EQ(doc["globalShortcut"], "alt+super+KeyK");
    EXPECT_EQ(doc["newTaskShortcut"], "shift+super+KeyK");
    EXPECT_EQ(doc["openAppShortcut"], "shift+alt+Space");
    // Writing the bindings back must not drop settings that have nothing to do with shortcuts.
    EXPECT_EQ(doc["language"], "de");
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, SetShortcutThroughTheCommandLayer) {
    TempDir home;
    Headless app(home_args(home));
    // The answer is the canonical text, not the text sent: the modifiers are put in their fixed
    // order and the bare letter becomes a key code, so "super+alt+p" turns into "alt+super+KeyP".
    Json changed = app.call("set_shortcut", Json::parse(R"({"action":"openApp","value":"super+alt+p"})"));
    EXPECT_EQ(changed["value"], "alt+super+KeyP") << dump(changed);
    // This asks for the binding openApp has just taken. It is refused before the desktop is asked,
    // which the count of service calls below confirms.
    Json taken = app.call("set_shortcut", Json::parse(R"({"action":"newTask","value":"alt+super+KeyP"})"));
    EXPECT_EQ(taken["error"], "That shortcut is already assigned to another Corvane action");
    Json missing = app.call("set_shortcut", Json::parse(R"({"action":"newTask"})"));
    EXPECT_EQ(missing["error"], "invalid args `value` for command `set_shortcut`: command set_shortcut missing required key value");
    EXPECT_EQ(app.call("get_shortcuts")["value"]["openApp"], "alt+super+KeyP");
    EXPECT_EQ(FreeJson::parse(read_file(home / "settings.json"))["openAppShortcut"], "alt+super+KeyP");
    Json service = calls(app, "shortcut_calls");
    // Three registrations at start-up and two calls for the one change that succeeded. The refused
    // and the malformed request add none. The old binding is released before the new one is
    // registered.
    ASSERT_EQ(service.size(), 5u);
    EXPECT_EQ(service[3], "unregister shift+alt+Space");
    EXPECT_EQ(service[4], "register alt+super+KeyP");
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessShortcuts, PressesRunTheirActionsAndReleasesAreIgnored) {
    TempDir home;
    Headless app(home_args(home));
    app.harness("set_clipboard", Json::parse(R"({"text":"pressed","applicationId":"org.example.Term"})"));

    // A release of the capture binding, and a binding no action has: nothing happens.
    app.harness("shortcut_event", Json::parse(R"({"value":"shift+super+Space","pressed":false})"));
    // Without a "pressed" member the event counts as a press, as in the events further down, so
    // this one is ignored for its binding alone.
    app.harness("shortcut_event", Json::parse(R"({"value":"control+alt+KeyZ"})"));
    EXPECT_EQ(calls(app, "window_calls"), Json::array());

    // openApp: show, unminimise, focus; no event.
    app.harness("shortcut_event", Json::parse(R"({"value":"shift+alt+Space"})"));
    EXPECT_EQ(window_calls_since(app, 0), Json::parse(R"(["show","unminimize","focus"])"));

    // newTask: the same window steps, then the event.
    app.harness("shortcut_event", Json::parse(R"({"value":"SHIFT+super+k"})"));
    // The openApp press left three calls, so the new ones start at index 3. The event spells its
    // binding in mixed case with a bare letter and still has to match shift+super+KeyK.
    EXPECT_EQ(window_calls_since(app, 3), Json::parse(R"(["show","unminimize","focus"])"));
    auto new_task = app.wait_event("corvane://new-task", std::chrono::seconds(5));
    ASSERT_TRUE(new_task.has_value());
    EXPECT_EQ((*new_task)["payload"], nullptr);

    // useClipboard: a capture of the clipboard.
    app.harness("shortcut_event", Json::parse(R"({"value":"shift+super+Space"})"));
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    // The name shown is the application id given with the clipboard text at the top of the test.
    // The tray test sets a clipboard without an id and gets "Copied text" instead.
    EXPECT_EQ((*captured)["payload"]["displayName"], "org.example.Term");
    EXPECT_EQ((*captured)["payload"]["captureId"], 1);
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessTray, MenuLabelsAndTheirReplacement) {
    TempDir home;
    Headless app(home_args(home));
    EXPECT_EQ(calls(app, "tray_menu"), Json::parse(R"([
        {"id":"show","label":"Show Corvane"},{"id":"capture","label":"Use Current Clipboard"},{"separator":true},
        {"id":"settings","label":"Settings…"},{"separator":true},{"id":"quit","label":"Quit Corvane"}])"));

    // The empty settings label is deliberate: it must be accepted and shown as it is, not replaced
    // by the default text.
    Json labels = Json::parse(R"({"show":"Corvane anzeigen","capture":"Zwischenablage","settings":"","quit":"Beenden"})");
    EXPECT_EQ(app.call("set_tray_labels", Json{{"labels", labels}})["value"], nullptr);
    // Separators take up places in the array, so settings is at index 3 and quit at index 5. This
    // copy is also what the menu is compared with after the refused calls.
    Json menu = calls(app, "tray_menu");
    EXPECT_EQ(menu[0]["label"], "Corvane anzeigen");
    EXPECT_EQ(menu[3], Json::parse(R"({"id":"settings","label":""})"));
    EXPECT_EQ(menu[5]["label"], "Beenden");

    // Refused by the command layer; the menu stays.
    Json no_quit = app.call("set_tray_labels", Json::parse(R"({"labels":{"show":"a","capture":"b","settings":"c"}})"));
    EXPECT_EQ(no_quit["error"], "invalid args `labels` for command `set_tray_labels`: missing field `quit`");
    Json wrong_type = app.call("set_tray_labels", Json::parse(R"({"labels":{"show":1,"capture":"b","settings":"c","quit":"d"}})"));
    EXPECT_EQ(wrong_type["error"],
              "invalid args `labels` for command `set_tray_labels`: invalid type: integer `1`, expected a string");
    Json not_object = app.call("set_tray_labels", Json::parse(R"({"labels":"x"})"));
    EXPECT_EQ(not_object["error"],
              "invalid args `labels` for command `set_tray_labels`: invalid type: string \"x\", expected struct TrayLabels");
    // Two of the refused requests carry usable labels beside the bad part, such as "b" for
    // capture. Comparing the whole menu shows that none of them was applied before the error was
    // found.
    EXPECT_EQ(calls(app, "tray_menu"), menu);
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessTray, EachItemDoesItsSteps) {
    TempDir home;
    Headless app(home_args(home));
    app.harness("set_clipboard", Json::parse(R"({"text":"from the tray"})"));

    // Choosing show makes two window calls where the openApp shortcut makes three, so the check
    // after this one counts from 2.
    app.harness("tray_choose", Json{{"item", "show"}});
    EXPECT_EQ(window_calls_since(app, 0), Json::parse(R"(["show","focus"])")) << "no unminimise";

    app.harness("tray_choose", Json{{"item", "settings"}});
    EXPECT_EQ(window_calls_since(app, 2), Json::parse(R"(["show","unminimize","focus"])"));
    auto settings = app.wait_event("corvane://open-settings", std::chrono::seconds(5));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["payload"], nullptr);

    // No window call is checked here; the capture is seen through its event.
    app.harness("tray_choose", Json{{"item", "capture"}});
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ((*captured)["payload"]["displayName"], "Copied text");

    // quit_app: the process ends with status 0 before answering.
    app.send_line(R"({"id":"q","harness":"tray_choose","item":"quit"})");
    // The line is sent without waiting for an answer, because none comes. `finish` then gives the
    // exit status.
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
