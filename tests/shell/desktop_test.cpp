// Global shortcuts (real X11 key grabs and key presses) and the tray menu of the real
// application under Xvfb.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <thread>

#include "app_process.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

// Another X client holding a key combination, as another application's shortcut would.
class OtherClientGrab {
public:
    OtherClientGrab(KeySym key, unsigned modifiers) {
        m_display = XOpenDisplay(Desktop::get().display().c_str());
        if (!m_display) throw std::runtime_error("no display");
        m_keycode = XKeysymToKeycode(m_display, key);
        m_modifiers = modifiers;
        XGrabKey(m_display, m_keycode, m_modifiers, DefaultRootWindow(m_display), True, GrabModeAsync, GrabModeAsync);
        XSync(m_display, False);
    }
    ~OtherClientGrab() {
        XUngrabKey(m_display, m_keycode, m_modifiers, DefaultRootWindow(m_display));
        XCloseDisplay(m_display);
    }

private:
    Display* m_display;
    KeyCode m_keycode;
    unsigned m_modifiers;
};

const std::string k_settled_capture = settled_capture_script();

// Whether another client can grab the combination now (then it lets it go again).
bool free_to_grab(KeySym key, unsigned modifiers) {
    Display* display = XOpenDisplay(Desktop::get().display().c_str());
    if (!display) throw std::runtime_error("no display");
    static bool refused;
    refused = false;
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    KeyCode code = XKeysymToKeycode(display, key);
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return !refused;
}

void key(const std::string& keys) { ASSERT_EQ(run_tool({"xdotool", "key", "--clearmodifiers", keys}).status, 0); }

// Closes the window and waits until the app has hidden it. The close reaches the app through the
// X server behind every key press and keymap change made before it, so the app has handled those
// by then; what their handlers emitted has then reached the page.
void closed_after_the_presses(AppProcess& app, const std::string& id) {
    ASSERT_TRUE(wait_visible(id, true)) << "only a shown window's hiding tells that the close was handled";
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    app.settle();
}

Json invoke(AppProcess& app, const std::string& command, const std::string& args = "{}") {
    return app.eval("return await window.__CORVANE__.invoke('" + command + "', " + args + ")");
}

TEST(DesktopShortcuts, FallBackFromAHeldBindingAndAPressStartsACapture) {
    // Mod4 is Super on the server's default keymap.
    auto held = std::make_unique<OtherClientGrab>(XK_space, ShiftMask | Mod4Mask);
    AppHome home;
    AppProcess app(home);
    // (Compared without key order: the page bridge does not keep it.)
    EXPECT_EQ(FreeJson::parse(dump(app.value("return await window.__CORVANE__.invoke('get_shortcuts')"))),
              FreeJson::parse(R"({"useClipboard":"shift+super+KeyK","newTask":"shift+alt+Space","openApp":"alt+super+Space"})"));
    FreeJson doc = FreeJson::parse(read_file(home.corvane_home() / "settings.json"));
    EXPECT_EQ(doc["globalShortcut"], "shift+super+KeyK");
    EXPECT_EQ(doc["newTaskShortcut"], "shift+alt+Space");
    EXPECT_EQ(doc["openAppShortcut"], "alt+super+Space");

    long before = app.value(k_settled_capture).get<long>();
    // The held combination reaches the other client, not us.
    key("shift+super+space");
    key("shift+super+k");
    ASSERT_EQ(app.value(capture_started(before + 1)), true) << app.stderr_text();
    // The release did not start another.
    EXPECT_EQ(app.value(k_settled_capture), before + 1);

    // The failed attempt left none of its grabs behind (with Caps Lock or Num Lock on, say).
    held.reset();
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        EXPECT_TRUE(free_to_grab(XK_space, ShiftMask | Mod4Mask | locks)) << "locks " << locks;
    // The binding the app holds is taken, whatever the lock keys.
    EXPECT_FALSE(free_to_grab(XK_k, ShiftMask | Mod4Mask));
    EXPECT_FALSE(free_to_grab(XK_k, ShiftMask | Mod4Mask | LockMask));
}

TEST(DesktopShortcuts, NewTaskShowsTheHiddenWindowAndOpenAppShowsIt) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    record_events(app);
    // A capture the page starts at launch shows the window; let it pass first.
    app.value(k_settled_capture);

    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    key("shift+super+k");
    ASSERT_TRUE(wait_visible(id, true));
    ASSERT_EQ(app.value(until(events_seen("corvane://new-task") + ".length === 1")), true);
    EXPECT_EQ(app.value("return " + events_seen("corvane://new-task") + "[0]"), nullptr);

    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    key("shift+alt+space");
    // Shown by the press's handler, which has then finished and sent any event of its own.
    ASSERT_TRUE(wait_visible(id, true));
    app.settle();
    EXPECT_EQ(app.value("return " + events_seen("corvane://new-task") + ".length"), 1);
}

TEST(DesktopShortcuts, SetShortcutMovesTheGrabAndKeepsTheOldOneWhenTheNewIsHeld) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    record_events(app);
    app.value(k_settled_capture);

    // Held by another client: refused with the service's reason, and the old binding still acts.
    {
        OtherClientGrab held(XK_p, ControlMask | Mod1Mask);
        Json refused = invoke(app, "set_shortcut", "{action: 'newTask', value: 'control+alt+KeyP'}");
        EXPECT_EQ(refused["error"], "That shortcut is unavailable: The key combination is in use by another application");
    }
    key("shift+super+k");
    ASSERT_EQ(app.value(until(events_seen("corvane://new-task") + ".length === 1")), true);

    Json moved = invoke(app, "set_shortcut", "{action: 'newTask', value: 'Control+Alt+p'}");
    EXPECT_EQ(moved["value"], "control+alt+KeyP") << dump(moved);
    key("shift+super+k");
    key("ctrl+alt+p");
    ASSERT_EQ(app.value(until(events_seen("corvane://new-task") + ".length >= 2")), true);
    closed_after_the_presses(app, id);
    EXPECT_EQ(app.value("return " + events_seen("corvane://new-task") + ".length"), 2) << "the old grab is gone";
    EXPECT_EQ(FreeJson::parse(read_file(home.corvane_home() / "settings.json"))["newTaskShortcut"], "control+alt+KeyP");
}

TEST(DesktopShortcuts, TheGrabFollowsThePhysicalKeyAcrossALayoutChange) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    record_events(app);
    app.value(k_settled_capture);
    // KeyQ is "q" in the US layout and "a" in the French one.
    EXPECT_EQ(invoke(app, "set_shortcut", "{action: 'newTask', value: 'shift+alt+KeyQ'}")["value"], "shift+alt+KeyQ");
    ASSERT_EQ(run_tool({"setxkbmap", "fr"}).status, 0);
    // The app has seen the new keymap, and grabbed again, once it has handled a close sent after it.
    closed_after_the_presses(app, id);
    key("shift+alt+a");
    bool fired = app.value(until(events_seen("corvane://new-task") + ".length === 1")) == true;
    ASSERT_EQ(run_tool({"setxkbmap", "us"}).status, 0);
    EXPECT_TRUE(fired);
}

TEST(DesktopTray, MenuLabelsIconAndItems) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    record_events(app);

    Json tray = app.hook({{"tray", "describe"}});
    ASSERT_EQ(tray["ok"], true) << dump(tray);
    Json described = tray["value"];
    EXPECT_EQ(described["menu"], Json::parse(R"([
        {"id":"show","label":"Show Corvane"},{"id":"capture","label":"Use Current Clipboard"},{"separator":true},
        {"id":"settings","label":"Settings…"},{"separator":true},{"id":"quit","label":"Quit Corvane"}])"));
    EXPECT_EQ(described["title"], "Corvane");
    EXPECT_EQ(described["status"], "active");
    // The indicator names a symbolic icon that panels recolour, found in its icon theme path in the
    // private runtime directory, flat and in the hicolor layout; the black PNG stays as the fallback.
    fs::path theme = described["iconThemePath"].get<std::string>();
    EXPECT_EQ(theme.parent_path(), home.root() / "run/corvane");
    EXPECT_EQ(described["icon"], "corvane-tray-symbolic");
    for (const fs::path& svg : {theme / "corvane-tray-symbolic.svg", theme / "hicolor/scalable/apps/corvane-tray-symbolic.svg"})
        EXPECT_TRUE(fs::is_regular_file(svg)) << svg;
    for (const fs::path& png : {theme / "corvane-tray.png", theme / "hicolor/64x64/apps/corvane-tray.png"})
        EXPECT_EQ(run_tool({"identify", "-format", "%wx%h %[channels]", png.string()}).out, "64x64 srgba") << png;

    // The page's translations replace the labels; a record without `quit` is refused.
    EXPECT_EQ(invoke(app, "set_tray_labels",
                     "{labels: {show: 'Corvane anzeigen', capture: 'Aktuelle Zwischenablage verwenden',"
                     " settings: 'Einstellungen…', quit: 'Corvane beenden'}}")["ok"],
              true);
    Json refused = invoke(app, "set_tray_labels", "{labels: {show: 'a', capture: 'b', settings: 'c'}}");
    EXPECT_EQ(refused["error"], "invalid args `labels` for command `set_tray_labels`: missing field `quit`");
    Json menu = app.hook({{"tray", "describe"}})["value"]["menu"];
    EXPECT_EQ(menu, Json::parse(R"([
        {"id":"show","label":"Corvane anzeigen"},{"id":"capture","label":"Aktuelle Zwischenablage verwenden"},
        {"separator":true},{"id":"settings","label":"Einstellungen…"},{"separator":true},
        {"id":"quit","label":"Corvane beenden"}])"));

    // Each item, as a click on it (after any capture the page started at launch, which shows
    // the window).
    app.value(k_settled_capture);
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    EXPECT_EQ(app.hook({{"tray", "activate"}, {"item", "settings"}})["ok"], true);
    ASSERT_TRUE(wait_visible(id, true));
    ASSERT_EQ(app.value(until(events_seen("corvane://open-settings") + ".length === 1")), true);

    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    EXPECT_EQ(app.hook({{"tray", "activate"}, {"item", "show"}})["ok"], true);
    ASSERT_TRUE(wait_visible(id, true));

    long before = app.value(k_settled_capture).get<long>();
    EXPECT_EQ(app.hook({{"tray", "activate"}, {"item", "capture"}})["ok"], true);
    ASSERT_EQ(app.value(capture_started(before + 1)), true);

    // Quitting ends the process before the hook answers.
    EXPECT_THROW(app.hook({{"tray", "activate"}, {"item", "quit"}}, std::chrono::seconds(5)), std::runtime_error);
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

}  // namespace

namespace {

TEST(DesktopTray, AnIconThatCannotBeWrittenEndsStartUpWith101) {
    AppHome home;
    // A file where the icon's directory goes.
    fs::create_directories(home.root() / "run/corvane");
    write_file(home.root() / "run/corvane/tray", "");
    AppProcess app(home);
    EXPECT_EQ(app.wait_exit(), 101);
    std::string err = app.stderr_text();
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: Cannot write the tray icon: "),
              std::string::npos)
        << err;
}

}  // namespace
