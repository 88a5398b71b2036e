// A desktop that shows no tray icons (no StatusNotifierWatcher, or one without a host): the
// window's title bar offers the tray menu's items, and the first close that hides the window says
// how to come back or quit. Where a host shows the tray icon, neither happens. The real
// application under Xvfb, with stand-ins for the watcher and the notification service on the
// test's session bus.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app_process.h"
#include "bus_services.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// The title bar's state as the test hook describes it.
Json title_bar(AppProcess& app) {
    Json answer = app.hook({{"titleBar", "describe"}});
    if (answer["ok"] != true) throw std::runtime_error("title bar hook: " + dump(answer));
    return answer["value"];
}

// Waits (bounded) until the title bar's state satisfies `holds`; answers whether it did.
bool wait_title_bar(AppProcess& app, const std::function<bool(Json)>& holds) {
    for (int i = 0; i < 400; ++i) {
        if (holds(title_bar(app))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

Json choose(AppProcess& app, const std::string& item) { return app.hook({{"titleBar", "activate"}, {"item", item}}); }

// The tray menu's items, as the title bar offers them.
Json menu_of(const char* capture, const char* settings, const char* quit) {
    return Json::array({Json{{"id", "capture"}, {"label", capture}}, Json{{"separator", true}},
                        Json{{"id", "settings"}, {"label", settings}}, Json{{"separator", true}},
                        Json{{"id", "quit"}, {"label", quit}}});
}

// Whether `notice` ([app, summary, body]) is the still-running notice in the language whose words
// for the launcher and the quit key are given, quoting the menu's Quit item as shown. The texts
// themselves are checked with the notice's own tests.
bool told_still_running(const std::vector<std::string>& notice, const std::string& launcher, const std::string& quit_item,
                        const std::string& quit_keys) {
    return notice.size() == 3 && notice[0] == "Corvane" && notice[1].find("Corvane") != std::string::npos &&
           notice[2].find(launcher) != std::string::npos && notice[2].find(" corvane") != std::string::npos &&
           notice[2].find(quit_item) != std::string::npos && notice[2].find(quit_keys) != std::string::npos;
}

// The X window of the app's window while it is shown, else "": a window that changed its
// decorations is a new X window.
std::string visible_window(AppProcess& app) {
    ToolResult found =
        run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(app.pid()), "--name", "^Corvane$"});
    return found.out.substr(0, found.out.find('\n'));
}

// The X window of the app's window once it is shown.
std::string shown_window(AppProcess& app) {
    for (int i = 0; i < 400; ++i) {
        std::string id = visible_window(app);
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
}

void start_window_manager(std::unique_ptr<BackgroundTool>& wm) {
    wm = std::make_unique<BackgroundTool>(std::vector<std::string>{"openbox", "--sm-disable"});
    bool managed = false;
    for (int i = 0; i < 200 && !managed; ++i) {
        managed = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(managed) << "openbox did not start";
}

// The app's window as the window manager shows it: the X window, the top-left corner and size of
// what the user sees (the manager's frame, or the window itself without its client-side shadow),
// the title bar height the manager draws, and whether the window asks it for decorations.
struct WindowFrame {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
    long manager_title = 0;
    bool asks_for_decorations = true;
};

// The CARDINAL values of property `name` on `window` (none when it is not set).
std::vector<long> cardinals(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 32, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32)
        values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    return values;
}

std::optional<WindowFrame> read_frame(const std::string& id) {
    Display* display = XOpenDisplay(Desktop::get().display().c_str());
    if (!display) return std::nullopt;
    Window window = std::stoul(id);
    XWindowAttributes attributes{};
    std::optional<WindowFrame> frame;
    Window child = None;
    int x = 0, y = 0;
    if (XGetWindowAttributes(display, window, &attributes) &&
        XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) {
        std::vector<long> manager = cardinals(display, window, "_NET_FRAME_EXTENTS");
        std::vector<long> shadow = cardinals(display, window, "_GTK_FRAME_EXTENTS");
        manager.resize(4, 0);
        shadow.resize(4, 0);
        // _MOTIF_WM_HINTS: flags, functions, decorations, ...; flag 2 says the decorations field counts.
        std::vector<long> motif = cardinals(display, window, "_MOTIF_WM_HINTS");
        frame = WindowFrame{id,
                            static_cast<int>(x - manager[0] + shadow[0]),
                            static_cast<int>(y - manager[2] + shadow[2]),
                            static_cast<int>(attributes.width + manager[0] + manager[1] - shadow[0] - shadow[1]),
                            static_cast<int>(attributes.height + manager[2] + manager[3] - shadow[2] - shadow[3]),
                            manager[2],
                            motif.size() < 3 || !(motif[0] & 2) || motif[2] != 0};
    }
    XCloseDisplay(display);
    return frame;
}

// Waits (bounded) until the app shows a window other than `old_id` that the window manager has
// framed with its title bar (`managed_title`) or without; answers it.
std::optional<WindowFrame> wait_frame(AppProcess& app, const std::string& old_id, bool managed_title) {
    for (int i = 0; i < 400; ++i) {
        std::string id = visible_window(app);
        if (!id.empty() && id != old_id) {
            std::optional<WindowFrame> frame = read_frame(id);
            if (frame && (frame->manager_title > 0) == managed_title) return frame;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
}

}  // namespace

// In the page's language (German here, from the desktop's): the same labels as the tray, each
// item does what the tray's does, and the first close tells the user once.
TEST(NoTray, TheTitleBarMenuActsAsTheTrayAndTheFirstCloseIsToldOnce) {
    FakeNotifications notifications;
    std::unique_ptr<BackgroundTool> wm;
    start_window_manager(wm);
    AppHome home;
    AppProcess app(home, {}, true, {"LANGUAGE=de"});
    std::string id = app.window_id();
    record_events(app);

    const Json german = menu_of("Aktuelle Zwischenablage verwenden", "Einstellungen\u2026", "Corvane beenden");
    ASSERT_TRUE(wait_title_bar(app, [&](Json bar) { return bar["menu"] == german; })) << dump(title_bar(app));
    Json bar = title_bar(app);
    EXPECT_EQ(bar["titleBar"], true);
    EXPECT_EQ(bar["trayShown"], false);
    EXPECT_EQ(bar["menuButton"], true);
    EXPECT_GT(bar["button"]["width"].get<int>(), 0);
    // The tray itself holds the same labels, and "show" besides.
    Json tray_menu = german;
    tray_menu.insert(tray_menu.begin(), Json{{"id", "show"}, {"label", "Corvane anzeigen"}});
    EXPECT_EQ(app.hook({{"tray", "describe"}})["value"]["menu"], tray_menu);

    // A capture the page starts at launch shows the window; let it pass first.
    long before = app.value(settled_capture_script()).get<long>();
    EXPECT_EQ(choose(app, "capture")["ok"], true);
    ASSERT_EQ(app.value(capture_started(before + 1)), true);
    app.value(settled_capture_script());

    EXPECT_EQ(choose(app, "settings")["ok"], true);
    ASSERT_EQ(app.value(until(events_seen("corvane://open-settings") + ".length === 1")), true);
    EXPECT_EQ(app.value("return " + events_seen("corvane://open-settings") + "[0]"), nullptr);
    EXPECT_EQ(choose(app, "show")["error"], "no such item");

    // The first close hides the window and says so, in the page's language.
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    ASSERT_TRUE(notifications.wait_shown(1));
    EXPECT_TRUE(told_still_running(notifications.shown().front(), "Starter", "\u201eCorvane beenden\u201c", "Strg+Q"))
        << notifications.shown().front()[2];

    // Brought back as the notice says, then closed again: nothing more is shown.
    AppProcess again(home, {}, true, {"LANGUAGE=de"});
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
    ASSERT_TRUE(wait_visible(id, true));
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    // The hook answers after the close's handler has returned; the round trip then brings in any
    // notification that handler sent.
    EXPECT_EQ(title_bar(app)["stillRunningTold"], true);
    ASSERT_TRUE(notifications.round_trip());
    EXPECT_EQ(notifications.shown().size(), 1u);

    // Quit ends the process with 0, before the hook answers.
    AppProcess back(home);
    EXPECT_EQ(back.wait_exit(), 0);
    ASSERT_TRUE(wait_visible(id, true));
    EXPECT_THROW(choose(app, "quit"), std::runtime_error);
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A language chosen in Settings wins over the desktop's, for the notice as for the page.
TEST(NoTray, TheNoticeSpeaksTheLanguageChosenInSettings) {
    FakeNotifications notifications;
    std::unique_ptr<BackgroundTool> wm;
    start_window_manager(wm);
    AppHome home;
    std::filesystem::create_directories(home.corvane_home());
    std::filesystem::permissions(home.corvane_home(), std::filesystem::perms::owner_all);
    write_file(home.corvane_home() / "settings.json", "{\"language\": \"fr\"}");
    AppProcess app(home, {}, true, {"LANGUAGE=de"});
    std::string id = app.window_id();
    app.value(settled_capture_script());

    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    ASSERT_TRUE(notifications.wait_shown(1));
    EXPECT_TRUE(told_still_running(notifications.shown().front(), "lanceur", "\u00ab\u00a0Quitter Corvane\u00a0\u00bb",
                                   "Ctrl+Q"))
        << notifications.shown().front()[2];
}

// What a user does: a click on the title bar's menu button opens the menu, and its last item
// (Quit) ends the app with 0.
TEST(NoTray, AClickOnTheMenuButtonOpensTheMenuAndQuitEndsTheApp) {
    std::unique_ptr<BackgroundTool> wm;
    start_window_manager(wm);
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    app.value(settled_capture_script());
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["button"]["width"].get<int>() > 0; }));
    Json button = title_bar(app)["button"];
    int x = button["x"].get<int>() + button["width"].get<int>() / 2;
    int y = button["y"].get<int>() + button["height"].get<int>() / 2;
    ASSERT_EQ(run_tool({"xdotool", "mousemove", "--window", id, "--sync", std::to_string(x), std::to_string(y), "click",
                        "1"})
                  .status,
              0);
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["menuOpen"] == true; })) << dump(title_bar(app));
    ASSERT_EQ(run_tool({"xdotool", "key", "Up", "Return"}).status, 0);
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// A watcher that comes later, a host that registers and leaves, and the watcher leaving: the
// window trades its title bar for the desktop's frame and back, announced either way a watcher
// may announce it, and stays where the user put it with the page as it was.
class NoTrayHostChanges : public ::testing::TestWithParam<FakeTrayWatcher::Announce> {};

TEST_P(NoTrayHostChanges, TheWindowTradesItsTitleBarForTheDesktopsFrameAndBack) {
    std::unique_ptr<BackgroundTool> wm;
    start_window_manager(wm);
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    app.value(settled_capture_script());
    ASSERT_EQ(title_bar(app)["menuButton"], true);
    const Json menu = menu_of("Use Current Clipboard", "Settings\u2026", "Quit Corvane");
    ASSERT_TRUE(wait_title_bar(app, [&](Json bar) { return bar["menu"] == menu; })) << dump(title_bar(app));
    // The title bar adds to the window: the page keeps its size, and the window is centred.
    EXPECT_EQ(app.value("return [innerWidth, innerHeight]"), Json::array({820, 600}));
    std::optional<WindowFrame> frame = wait_frame(app, "", false);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->x, (1280 - frame->width) / 2);
    EXPECT_EQ(frame->y, (1024 - frame->height) / 2);

    // The user moves and resizes the window, and the page holds state of its own.
    ASSERT_EQ(run_tool({"xdotool", "windowmove", "--sync", id, "90", "70"}).status, 0);
    ASSERT_EQ(run_tool({"xdotool", "windowsize", "--sync", id, "900", "700"}).status, 0);
    ASSERT_EQ(app.value(until("innerWidth !== 820 && innerHeight !== 600")), true);
    frame = wait_frame(app, "", false);
    ASSERT_TRUE(frame);
    const int x = frame->x, y = frame->y;
    const Json page_size = app.value("return [innerWidth, innerHeight]");
    app.value("window.kept = 'the page as it was'; return true");
    // After each change: a new X window, framed by the window manager with its title bar or
    // left to draw its own, where the user put it, and the page as it was, painted in its middle.
    auto redecorated = [&](bool desktop_frame) {
        frame = wait_frame(app, frame->id, desktop_frame);
        ASSERT_TRUE(frame) << (desktop_frame ? "the window manager draws no frame" : "the window keeps the manager's frame");
        EXPECT_EQ(frame->asks_for_decorations, desktop_frame);
        EXPECT_EQ(frame->x, x);
        EXPECT_EQ(frame->y, y);
        std::string middle = "400x300+" + std::to_string(frame->x + frame->width / 2 - 200) + "+" +
                             std::to_string(frame->y + frame->height / 2 - 150);
        EXPECT_GT(wait_painted(middle, home.root() / "page.png"), 8) << "the page is not painted";
        EXPECT_EQ(app.value("return [innerWidth, innerHeight]"), page_size);
        EXPECT_EQ(app.value("return window.kept"), "the page as it was");
        EXPECT_EQ(app.value("return (await window.__CORVANE__.invoke('get_platform_compatibility')).platform"), "linux");
    };

    // A watcher without a host shows nothing: the title bar stays. (The tray icon registering
    // with the watcher tells that the app has seen it.)
    auto watcher = std::make_unique<FakeTrayWatcher>(false, GetParam());
    for (int i = 0; i < 400 && watcher->items().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(watcher->items().empty());
    EXPECT_EQ(title_bar(app)["trayShown"], false);
    EXPECT_EQ(title_bar(app)["titleBar"], true);

    // A host: the desktop's title bar and frame.
    watcher->set_host(true);
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["titleBar"] == false; })) << dump(title_bar(app));
    EXPECT_EQ(title_bar(app)["trayShown"], true);
    ASSERT_NO_FATAL_FAILURE(redecorated(true));

    // The host leaves: the title bar with its menu again.
    watcher->set_host(false);
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["titleBar"] == true; }));
    Json bar = title_bar(app);
    EXPECT_EQ(bar["trayShown"], false);
    EXPECT_EQ(bar["menuButton"], true);
    EXPECT_EQ(bar["menu"], menu);
    ASSERT_NO_FATAL_FAILURE(redecorated(false));
    EXPECT_EQ(choose(app, "settings")["ok"], true);

    // Once more, then the watcher itself leaves.
    watcher->set_host(true);
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["titleBar"] == false; }));
    ASSERT_NO_FATAL_FAILURE(redecorated(true));
    watcher.reset();
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["titleBar"] == true; }));
    EXPECT_EQ(title_bar(app)["trayShown"], false);
    EXPECT_EQ(title_bar(app)["menu"], menu);
    ASSERT_NO_FATAL_FAILURE(redecorated(false));
    EXPECT_EQ(app.stderr_text().find("the page was loaded again"), std::string::npos) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Announced, NoTrayHostChanges,
                         ::testing::Values(FakeTrayWatcher::Announce::HostSignals,
                                           FakeTrayWatcher::Announce::PropertiesChanged),
                         [](const auto& info) {
                             return info.param == FakeTrayWatcher::Announce::HostSignals ? "HostSignals"
                                                                                        : "PropertiesChanged";
                         });

// With a host the window keeps the desktop's decorations and a close says nothing. Once the host
// is gone the window has the title bar menu and the next close says so (the tray icon is no
// longer anywhere).
TEST(NoTray, WithAHostNothingChangesUntilTheHostLeaves) {
    FakeNotifications notifications;
    FakeTrayWatcher watcher(true);
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    Json bar = title_bar(app);
    EXPECT_EQ(bar["titleBar"], false);
    EXPECT_EQ(bar["trayShown"], true);
    EXPECT_FALSE(bar.contains("menu"));

    app.value(settled_capture_script());
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    EXPECT_EQ(title_bar(app)["stillRunningTold"], false);

    // The host leaves while the window is hidden: the window gets its title bar menu at once, and
    // comes back with it (a window with new decorations is a new X window).
    watcher.set_host(false);
    ASSERT_TRUE(wait_title_bar(app, [](Json bar) { return bar["trayShown"] == false; }));
    bar = title_bar(app);
    EXPECT_EQ(bar["titleBar"], true);
    EXPECT_EQ(bar["menuButton"], true);
    EXPECT_EQ(bar["menu"], menu_of("Use Current Clipboard", "Settings\u2026", "Quit Corvane"));
    EXPECT_EQ(bar["stillRunningTold"], false);
    AppProcess again(home);
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
    id = shown_window(app);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    ASSERT_TRUE(notifications.wait_shown(1));
    // The first close, made while the host was there, said nothing either.
    ASSERT_TRUE(notifications.round_trip());
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_TRUE(told_still_running(notifications.shown().front(), "launcher", "\u201cQuit Corvane\u201d", "Ctrl+Q"))
        << notifications.shown().front()[2];

    AppProcess back(home);
    EXPECT_EQ(back.wait_exit(), 0) << back.stderr_text();
    ASSERT_TRUE(wait_visible(id, true));
    // The page lives on in the window it had.
    EXPECT_EQ(app.value(until("document.visibilityState === 'visible'")), true);
    EXPECT_EQ(app.value("return (await window.__CORVANE__.invoke('get_platform_compatibility')).platform"), "linux");
}
