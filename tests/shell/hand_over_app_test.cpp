// The selection hand-over of the real application under Xvfb: `corvane --send-selection` and
// `corvane PATH...` reach the running app as a capture; a refused one is told to the user.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <thread>

#include "app_process.h"
#include "bus_services.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

constexpr const char* k_nothing_selected = "Select text, files, or a folder before using Corvane.";

unsigned long selection_owner(const char* selection) {
    Display* display = XOpenDisplay(Desktop::get().display().c_str());
    if (!display) return 0;
    unsigned long owner = XGetSelectionOwner(display, XInternAtom(display, selection, False));
    XCloseDisplay(display);
    return owner;
}

// Another application holding a selection (xclip serves it until it ends).
class SelectionOwner {
public:
    SelectionOwner(const char* selection, const std::string& text)
        : m_before(selection_owner(selection)),
          m_xclip({"xclip", "-quiet", "-selection", selection, "-i"},
                  ChildOptions{.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + Desktop::get().display()},
                               .keep_stdout = false,
                               .keep_stderr = false,
                               .end_signal = SIGTERM}) {
        if (!m_xclip.write(text)) throw std::runtime_error("xclip");
        m_xclip.close_stdin();
        for (int i = 0; i < 400 && selection_owner(selection) == m_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

private:
    unsigned long m_before;
    ChildProcess m_xclip;
};

std::string clipboard(const char* target = "UTF8_STRING") {
    return run_tool({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
}

// The id of the last capture once none runs (0: none ran).
uint64_t settled(AppProcess& app) { return app.value(settled_capture_script()).get<uint64_t>(); }

// Waits for a capture later than `after` to end; answers its final report.
Json next_capture(AppProcess& app, uint64_t after) {
    std::string wait = until("(p = await window.__CORVANE__.invoke('get_capture_progress')) && p.captureId > " +
                             std::to_string(after) + " && ['completed', 'failed', 'cancelled'].includes(p.phase)");
    return app.value("let p = null; const ended = await (async () => { " + wait + " })(); return ended ? p : null");
}

Json current_capture(AppProcess& app) { return app.value("return await window.__CORVANE__.invoke('get_current_capture')"); }

}  // namespace

TEST(HandOver, SendSelectionGivesTheRunningAppThePrimarySelection) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    uint64_t before = settled(app);
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));

    const std::string text = "words chosen in the editor ✓";
    SelectionOwner primary("PRIMARY", text);
    AppProcess second(home, {"--send-selection"});
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();

    Json report = next_capture(app, before);
    ASSERT_TRUE(report.is_object()) << "no capture after the hand-over";
    EXPECT_EQ(report["phase"], "completed") << dump(report);
    Json captured = current_capture(app);
    EXPECT_EQ(captured["captureKind"], "selection") << dump(captured);
    EXPECT_EQ(captured["byteLength"], text.size()) << dump(captured);
    // The selection went to the clipboard, and the window came forward.
    EXPECT_EQ(clipboard(), text);
    EXPECT_TRUE(wait_visible(id, true));
}

TEST(HandOver, PathsAndTheSendEntryGiveTheRunningAppFiles) {
    AppHome home;
    for (const char* name : {"a.txt", "b c.md", "c.txt"}) write_file(home.root() / "files" / name, std::string(name) + "\n");
    const std::string a = (home.root() / "files/a.txt").string(), b = (home.root() / "files/b c.md").string();
    AppProcess app(home);
    uint64_t before = settled(app);

    AppProcess second(home, {a, b});
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    Json report = next_capture(app, before);
    ASSERT_TRUE(report.is_object()) << "no capture after the hand-over";
    EXPECT_EQ(report["phase"], "completed") << dump(report);
    Json captured = current_capture(app);
    EXPECT_EQ(captured["captureKind"], "files") << dump(captured);
    EXPECT_EQ(captured["selectedPaths"], Json::array({"a.txt", "b c.md"})) << dump(captured);
    std::string uris = clipboard("text/uri-list");
    EXPECT_NE(uris.find("files/a.txt"), std::string::npos) << uris;
    EXPECT_NE(uris.find("files/b%20c.md"), std::string::npos) << uris;

    // The desktop entry a file manager offers: no file type, so never a type's default opener.
    ASSERT_EQ(run_tool({std::string(CORVANE_SOURCE_DIR) + "/scripts/install-desktop", built_binary("corvane").string()},
                       home.env())
                  .status,
              0);
    fs::path entry = home.data_home() / "applications/corvane-send.desktop";
    std::string entry_text = read_file(entry);
    EXPECT_EQ(entry_text.find("MimeType"), std::string::npos) << entry_text;
    const std::string c = (home.root() / "files/c.txt").string();
    EXPECT_EQ(run_tool({"gio", "launch", entry.string(), c}, home.env()).status, 0);
    report = next_capture(app, report["captureId"].get<uint64_t>());
    ASSERT_TRUE(report.is_object()) << "no capture after the desktop entry was launched";
    EXPECT_EQ(current_capture(app)["selectedPaths"], Json::array({"c.txt"}));
}

TEST(HandOver, NothingSelectedIsRefusedAndToldToTheUser) {
    AppHome home;
    FakeNotifications notifications;
    AppProcess app(home);
    std::string id = app.window_id();
    uint64_t before = settled(app);
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    // This desktop shows no tray icon, so the close says the app keeps running.
    ASSERT_TRUE(notifications.wait_shown(1));
    SelectionOwner kept("CLIPBOARD", "kept on the clipboard");

    struct Case {
        const char* name;
        std::optional<std::string> primary;
    };
    const Case cases[] = {{"no selection anywhere", std::nullopt}, {"an empty selection", std::string()}};
    for (const auto& c : cases) {
        std::optional<SelectionOwner> primary;
        if (c.primary) primary.emplace("PRIMARY", *c.primary);
        size_t shown = notifications.shown().size();
        AppProcess second(home, {"--send-selection"});
        EXPECT_EQ(second.wait_exit(), 1) << c.name;
        EXPECT_EQ(second.stderr_text(), std::string(k_nothing_selected) + "\n") << c.name;
        auto list = notifications.shown();
        ASSERT_EQ(list.size(), shown + 1) << c.name;
        EXPECT_EQ(list.back(), (std::vector<std::string>{"Corvane", "Corvane", k_nothing_selected})) << c.name;
    }
    // The running app took nothing: no capture, the clipboard as it was, the window still hidden
    // (a page round trip first, so anything the refusal had asked of the main loop is done).
    EXPECT_EQ(app.value("return (await window.__CORVANE__.invoke('get_capture_progress') || {captureId: 0}).captureId"),
              before);
    EXPECT_EQ(clipboard(), "kept on the clipboard");
    EXPECT_FALSE(window_visible(id));
}

TEST(HandOver, AFirstLaunchHandlesItsSelectionOnceSetUp) {
    AppHome home;
    const std::string text = "selected before the app ran";
    SelectionOwner primary("PRIMARY", text);
    AppProcess app(home, {"--send-selection"});
    ASSERT_GE(settled(app), 1u);
    Json captured = current_capture(app);
    EXPECT_EQ(captured["captureKind"], "selection") << dump(captured);
    EXPECT_EQ(captured["byteLength"], text.size()) << dump(captured);
    EXPECT_EQ(clipboard(), text);
}

TEST(HandOver, WithoutAnXServerTheAppEndsWith101) {
    AppHome home;
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--send-selection"}}) {
        AppProcess app(home, args, /*with_display=*/false, {"WAYLAND_DISPLAY=wayland-0"});
        EXPECT_EQ(app.wait_exit(), 101) << app.stderr_text();
        EXPECT_EQ(app.stderr_text().rfind("error while building Corvane: cannot open display", 0), 0u) << app.stderr_text();
    }
    // A backend chosen in the environment does not move the app off X11.
    AppProcess app(home, {}, true, {"GDK_BACKEND=wayland"});
    EXPECT_EQ(app.value("return (await window.__CORVANE__.invoke('get_platform_compatibility')).platform"), "linux");
}

TEST(HandOver, AnXServerThatCannotReportClipboardChangesEndsStartUpWith101) {
    // A server of its own without the extension that reports selection owner changes.
    Xvfb xvfb({"-extension", "XFIXES", "-nolisten", "tcp"});

    AppHome home;
    AppProcess app(home, {}, /*with_display=*/false, {"DISPLAY=" + xvfb.display()});
    EXPECT_EQ(app.wait_exit(), 101) << app.stderr_text();
    EXPECT_EQ(app.stderr_text(), "error while building Corvane: the X server does not report clipboard changes\n");
}
