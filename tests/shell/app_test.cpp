// The real application in a real GTK/WebKitGTK window under Xvfb.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include "app_config.h"
#include "app_process.h"
#include "bus_services.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

// Helper for the keyboard tests. The key command names no window, so the keys go to whichever
// window has the focus; that is why the focus is set first and waited for with --sync. A failed
// ASSERT returns from this helper only, without sending the keys, and the calling test still runs
// its next line.
void press(const std::string& id, const std::string& keys) {
    ASSERT_EQ(run_tool({"xdotool", "windowfocus", "--sync", id}).status, 0);
    ASSERT_EQ(run_tool({"xdotool", "key", "--clearmodifiers", keys}).status, 0);
}

// Start of the standard error text when start-up fails in the setup step. The tests append the
// specific reason to it and search for the joined text, so a change of either half in the app
// breaks them.
constexpr const char* k_setup_failure = "Failed to setup app: error encountered during setup hook: ";

}  // namespace

TEST(App, PageLoadsAndRoundTripsCommands) {
    // The home is declared before the process that uses it, so it is destroyed after it. The other
    // tests keep the same order.
    AppHome home;
    AppProcess app(home);
    Json platform = app.value("return await window.__CORVANE__.invoke('get_platform_compatibility')");
    EXPECT_EQ(platform["platform"], "linux");
    EXPECT_EQ(platform["supported"], true);

    // A failed command rejects with the bare error text.
    EXPECT_EQ(app.value("try { await window.__CORVANE__.invoke('no_such_command'); return 'resolved'; }"
                        " catch (e) { return [typeof e, e]; }"),
              Json::array({"string", "Command no_such_command not found"}));
    // The body returns nothing when the command resolves, so a wrongly accepted number shows up as
    // a mismatch with the expected text. Errors are caught inside the page because value() fails
    // the test on a body that throws.
    EXPECT_EQ(app.value("try { await window.__CORVANE__.invoke('set_language_preference', {value: 3}); }"
                        " catch (e) { return e; }"),
              "invalid args `value` for command `set_language_preference`: invalid type: integer `3`, expected a string");
    // A setting the page never writes by itself, so the round trip cannot race the page's start-up.
    EXPECT_EQ(app.value("await window.__CORVANE__.invoke('set_workspace_access', {enabled: true});"
                        " return (await window.__CORVANE__.invoke('get_workspace_access')).enabled"),
              true);

    // The version is read twice, once from the property on the page object and once through a call
    // to the shell, so the two cannot drift apart unnoticed.
    EXPECT_EQ(app.value("return [window.__CORVANE__.version, await window.__CORVANE__.call('app_version')]"),
              Json::array({"1.0.6", "1.0.6"}));
    // This instance was launched without arguments, and having no URLs is answered as null, not as
    // an empty array.
    EXPECT_EQ(app.value("return await window.__CORVANE__.call('opened_urls')"), nullptr);
    EXPECT_EQ(app.value("try { await window.__CORVANE__.call('save_dialog'); } catch (e) { return e; }"),
              "Shell operation save_dialog is not allowed");
    EXPECT_EQ(app.value("return [location.href, document.title]"), Json::array({"cvapp://localhost/", "Corvane"}));
}

TEST(App, MessagesAndAnswersCrossTheBridgeIntact) {
    AppHome home;
    AppProcess app(home);
    // Texts that JSON has to escape, both ways, in a large answer: the spans put back together give
    // both sides again.
    Json sides = app.value(
        "const original = 'quote \" backslash \\\\ line\\u2028sep tab\\t cr\\r\\n é 😀 '.repeat(2000);"
        " const proposed = original.replace('tab', 'TAB') + ' added';"
        " const spans = await window.__CORVANE__.invoke('diff_agent_change', {original, proposed});"
        " const side = (skip) => spans.filter((s) => s.kind !== skip).map((s) => s.text).join('');"
        " return [side('insert') === original, side('delete') === proposed, spans.length > 1]");
    // Leaving out the inserted spans must rebuild the original, and leaving out the deleted ones
    // the proposed text. More than one span shows that the texts were really compared and not
    // returned as a single piece.
    EXPECT_EQ(sides, Json::array({true, true, true}));
    // An answer of several megabytes is fetched from the page's origin, once.
    Json large = app.value(
        "const original = Array.from({length: 60000}, (_, i) => 'w' + i + ' \u00e9\"').join(' ');"
        " const proposed = original.replace(/w(\\d*[02468]) /g, 'v$1 ');"
        " const fetched = []; const plain = window.fetch;"
        " window.fetch = (url, init) => { fetched.push(String(url)); return plain(url, init); };"
        " const spans = await window.__CORVANE__.invoke('diff_agent_change', {original, proposed});"
        " window.fetch = plain;"
        " const side = (skip) => spans.filter((s) => s.kind !== skip).map((s) => s.text).join('');"
        " const again = await fetch(fetched[0]).then((r) => r.ok, () => 'refused');"
        " return [side('insert') === original, side('delete') === proposed, spans.length > 50000,"
        " fetched.length, fetched[0].startsWith('/answer/'), again]");
    // Of the 60000 words, the 30000 with an even number change from w to v, for example w12 to
    // v12. Each change needs a deleted and an inserted span, which explains the bound of 50000.
    // The page's fetch is wrapped during the call only, to count requests and learn the address.
    // The repeated fetch must reject: an error status would give false here, not 'refused'.
    EXPECT_EQ(large, Json::array({true, true, true, 1, true, "refused"}));
    // A message posted as a value rather than as text is still read, and answered as JSON text.
    EXPECT_EQ(app.value("const answer = await window.webkit.messageHandlers.corvane.postMessage("
                        "{kind: 'call', name: 'app_version', args: {}});"
                        " const envelope = JSON.parse(answer); return [typeof answer, envelope.ok, envelope.value]"),
              Json::array({"string", true, "1.0.6"}));
}

TEST(App, PagePolicyBlocksInlineScriptsAndTheViewStaysOnItsPage) {
    AppHome home;
    AppProcess app(home);
    // An inline script that is allowed runs while it is being appended, so the variable can be
    // checked in the very next statement without waiting.
    EXPECT_EQ(app.value("const s = document.createElement('script'); s.textContent = 'window.inline = 1';"
                        " document.head.append(s); return window.inline === undefined"),
              true);
    // Leaving the app's own page is refused, and so is opening a window.
    // A navigation to about:blank would be done at once; a frame of the app's own page is loaded
    // only after the view decided on the requests made before it (the zero timeout runs behind the
    // navigation's own queued task). Had the page been left, the frame would never load.
    EXPECT_EQ(app.value("window.stayed = true; window.open('https://example.com/'); location.href = 'about:blank';"
                        " await new Promise(r => setTimeout(r, 0));"
                        " const frame = document.createElement('iframe'); frame.src = '/logo.svg';"
                        " await new Promise(r => { frame.onload = r; document.body.append(frame); });"
                        " return location.href"),
              "cvapp://localhost/");
    // The address alone would not reveal a reload of the same page. The marker set on window
    // before the navigation would be lost in one, so finding it again shows that this is still the
    // same document.
    EXPECT_EQ(app.value("return [window.stayed, location.href, typeof window.__CORVANE__.invoke]"),
              Json::array({true, "cvapp://localhost/", "function"}));
}

TEST(App, WindowOpensCentredWithItsSizeAndMinimum) {
    // A desktop that shows the tray icon keeps its own title bar: the X window is the window's content.
    FakeTrayWatcher tray_host(true);
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    ToolResult geometry = run_tool({"xdotool", "getwindowgeometry", "--shell", id});
    EXPECT_NE(geometry.out.find("WIDTH=820"), std::string::npos) << geometry.out;
    EXPECT_NE(geometry.out.find("HEIGHT=600"), std::string::npos) << geometry.out;
    // Centring gives these offsets on a screen of 1280 by 1024: (1280 - 820) / 2 = 230 and (1024 -
    // 600) / 2 = 212. A change of the window's default size or of the display's size moves them.
    EXPECT_NE(geometry.out.find("X=230"), std::string::npos) << geometry.out;
    EXPECT_NE(geometry.out.find("Y=212"), std::string::npos) << geometry.out;
    ToolResult hints = run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS", "_NET_WM_ICON"});
    EXPECT_NE(hints.out.find("minimum size: 600 by 440"), std::string::npos) << hints.out;
    EXPECT_NE(hints.out.find("Icon (32 x 32)"), std::string::npos) << "default window icon: " << hints.out;
    EXPECT_TRUE(window_visible(id));
}

TEST(App, ScreenshotOfTheWindowIsNotBlank) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    // Waits for the fonts and for some visible text first, since a page that is still empty would
    // yield a shot with hardly any colours.
    ASSERT_EQ(app.value(until("document.fonts.status === 'loaded' && document.body.innerText.trim().length > 0")), true);
    // Let the web process paint what it has laid out.
    app.value("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
    fs::path shot = home.root() / "window.png";
    // The crop is the size and position expected in the centring test above, so the two have to
    // change together. wait_painted answers the number of colours it last counted, also when it
    // gives up, and so the comparison decides the outcome.
    EXPECT_GT(wait_painted("820x600+230+212", shot), 8) << "unique colours in " << shot;
}

TEST(App, ZoomKeysDoNotZoomThePage) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    // Zooming changes how many CSS pixels fit into the window, which innerWidth shows. The values
    // are compared with those from before the keys, so the test does not depend on a particular
    // width or scale.
    Json before = app.value("window.keysSeen = 0; addEventListener('keydown', () => window.keysSeen++);"
                            " return [innerWidth, devicePixelRatio]");
    for (const char* keys : {"ctrl+plus", "ctrl+equal", "ctrl+shift+plus", "ctrl+KP_Add", "ctrl+minus", "ctrl+KP_Subtract"})
        press(id, keys);
    // The keys did reach the page ...
    ASSERT_EQ(app.value(until("window.keysSeen >= 6")), true);
    // ... and nothing zoomed.
    EXPECT_EQ(app.value("return [innerWidth, devicePixelRatio]"), before);
}

TEST(App, CloseHidesAndASecondLaunchShowsTheWindowAndExitsZero) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    // A capture the page starts at launch shows the window; let it pass first.
    app.value(settled_capture_script());
    // Closing must only hide the window. The process is checked from three sides: the X window is
    // no longer mapped, the page has learnt that it is hidden, and commands are still answered.
    ASSERT_TRUE(request_close(id));
    ASSERT_TRUE(wait_visible(id, false));
    EXPECT_EQ(app.value(until("document.visibilityState === 'hidden'")), true);
    // Still serving the page.
    EXPECT_EQ(app.value("return (await window.__CORVANE__.invoke('get_platform_compatibility')).platform"), "linux");

    // Sharing the home is what makes this a second launch of the same application: it hands over
    // to the running instance and ends. With a home of its own it would start as an independent
    // instance and not exit.
    AppProcess second(home);
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    ASSERT_TRUE(wait_visible(id, true));
    // The X server and the page learn of the change at different moments, so each is waited for
    // separately.
    EXPECT_EQ(app.value(until("document.visibilityState === 'visible'")), true);
}

// With a window manager, so that the window can be minimised: a plain launch brings a minimised
// window back, as the launcher would; a launch carrying a URL only shows and focuses it.
TEST(App, APlainSecondLaunchUnminimisesTheWindowAndAUrlLaunchDoesNot) {
    AppHome home;
    AppProcess app(home);
    std::string id = app.window_id();
    app.value(settled_capture_script());
    // The listener has to be in place before the URL launch, because its event is the sign that
    // the launch was handled.
    app.value("window.opened = []; await window.__CORVANE__.listen('shell://open-url', p => window.opened.push(p));"
              " return true;");
    BackgroundTool wm({"openbox", "--sm-disable"});
    bool managed = false;
    for (int i = 0; i < 200 && !managed; ++i) {
        // A window manager announces itself through this property on the root window. Minimising
        // before it is there would have no one to carry it out. The pauses add up to 5 seconds at
        // most (200 times 25 ms), plus the time xprop takes.
        managed = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(managed) << "openbox did not start";
    ASSERT_EQ(run_tool({"xdotool", "windowminimize", "--sync", id}).status, 0);
    ASSERT_TRUE(wait_visible(id, false));
    AppProcess url_launch(home, {"corvane://auth/callback?state=s"});
    EXPECT_EQ(url_launch.wait_exit(), 0) << url_launch.stderr_text();
    // The event is awaited before looking at the window. Checked earlier, the window would still
    // be minimised simply because the launch had not arrived yet.
    ASSERT_EQ(app.value(until("window.opened.length === 1")), true);
    EXPECT_FALSE(window_visible(id));

    AppProcess plain(home);
    EXPECT_EQ(plain.wait_exit(), 0) << plain.stderr_text();
    EXPECT_TRUE(wait_visible(id, true));
}

TEST(App, UrlsOfTheSchemesReachThePage) {
    AppHome home;
    const std::string first_url = "corvane-dev://auth/callback?state=s&code=c&request_id=r";
    AppProcess app(home, {first_url, "https://not-ours.example"});
    // The https argument is dropped and only the URL with one of the app's own schemes is kept, so
    // the answer has a single entry.
    EXPECT_EQ(app.value("return await window.__CORVANE__.call('opened_urls')"), Json::array({first_url}));
    EXPECT_EQ(app.value("window.opened = []; await window.__CORVANE__.listen('shell://open-url', p => window.opened.push(p));"
                        " return true"),
              true);

    const std::string later = "corvane://auth/callback?state=a&code=b&request_id=c";
    AppProcess second(home, {later});
    // Waiting for this launch to end before starting the next one keeps the order of the two
    // events fixed.
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    AppProcess third(home, {"corvane-dev://second", "corvane://third"});
    EXPECT_EQ(third.wait_exit(), 0) << third.stderr_text();
    ASSERT_EQ(app.value(until("window.opened.length >= 2")), true);
    // One launch gives one event, whose payload is the array of its URLs: the launch with two URLs
    // adds a single entry holding both, in the order of the command line.
    EXPECT_EQ(app.value("return window.opened"),
              Json::array({Json::array({later}), Json::array({"corvane-dev://second", "corvane://third"})}));
}

TEST(App, XdgOpenOfASchemeUrlReachesTheRunningApp) {
    AppHome home;
    // The script runs in the instance's own environment, so the desktop entry lands in the test
    // home and not in that of the user running the tests. xdg-open below gets the same environment
    // and therefore finds it.
    ToolResult installed =
        run_tool({std::string(CORVANE_SOURCE_DIR) + "/scripts/install-desktop", built_binary("corvane").string()}, home.env());
    ASSERT_EQ(installed.status, 0);
    ASSERT_TRUE(fs::exists(home.data_home() / "applications/corvane.desktop"));
    AppProcess app(home);
    app.value("window.opened = []; await window.__CORVANE__.listen('shell://open-url', p => window.opened.push(p));"
              " return true");
    const std::string url = "corvane://auth/callback?state=s&code=c&request_id=r";
    // The status covers only the handing over of the URL. Whether it arrived is settled by waiting
    // for the event in the page.
    EXPECT_EQ(run_tool({"xdg-open", url}, home.env()).status, 0);
    ASSERT_EQ(app.value(until("window.opened.length >= 1")), true);
    EXPECT_EQ(app.value("return window.opened"), Json::array({Json::array({url})}));
}

TEST(App, EventListenersCanBeEnded) {
    AppHome home;
    AppProcess app(home);
    app.value("window.seen = []; const B = window.__CORVANE__;"
              " window.firstId = await B.listen('shell://open-url', p => window.seen.push(['a', p]));"
              " await B.listen('shell://open-url', p => window.seen.push(['b', p])); return true");
    AppProcess second(home, {"corvane://one"});
    ASSERT_EQ(second.wait_exit(), 0);
    ASSERT_EQ(app.value(until("window.seen.length === 2")), true);
    // Ends the first listener by the id that listen() answered. Both listeners are on the same
    // event, so this also shows that the other one is left alone.
    app.value("await window.__CORVANE__.unlisten('shell://open-url', window.firstId); return true");
    AppProcess third(home, {"corvane://two"});
    ASSERT_EQ(third.wait_exit(), 0);
    // The first URL reached both listeners and gave two entries; the second may add just one, from
    // listener b. The comparison of the whole list below also checks which listener got what.
    ASSERT_EQ(app.value(until("window.seen.length === 3")), true);
    EXPECT_EQ(app.value("return window.seen"),
              Json::array({Json::array({"a", Json::array({"corvane://one"})}), Json::array({"b", Json::array({"corvane://one"})}),
                           Json::array({"b", Json::array({"corvane://two"})})}));
}

TEST(App, OpenUrlUsesTheDefaultApplicationAndRefusesOtherKinds) {
    AppHome home;
    // A stand-in browser registered as the user's https handler; it records what it was given
    // and which signals it started with ignored.
    fs::path record = home.root() / "opened.txt";
    fs::path browser = home.root() / "browser.sh";
    // The script writes to a temporary name and then renames it, so the record appears complete or
    // not at all and the wait below cannot read half of it. $$ is the shell itself, whose ignored
    // signals are those it was started with.
    write_file(browser, "#!/bin/sh\n{ echo \"$1\"; grep SigIgn /proc/$$/status; } > " + record.string() + ".tmp && mv " +
                            record.string() + ".tmp " + record.string() + "\n");
    ::chmod(browser.c_str(), 0755);
    write_file(home.data_home() / "applications/test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(home.config_home() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");

    AppProcess app(home);
    // eval() is used instead of value() because the whole answer is compared, and the refused URLs
    // below are expected to fail.
    EXPECT_EQ(app.eval("return await window.__CORVANE__.call('open_url', {url: 'https://example.com/a?b=1'})"),
              (Json{{"ok", true}, {"value", nullptr}}));
    for (const char* url : {"file:///etc/passwd", "corvane://auth/callback", "ftp://example.com/"})
        EXPECT_EQ(app.eval(std::string("return await window.__CORVANE__.call('open_url', {url: '") + url + "'})"),
                  (Json{{"ok", false}, {"error", "Opening this URL is not allowed"}}))
            << url;
    // The call answers without waiting for the browser to finish, so its record is polled for,
    // with pauses of up to 10 seconds in all (400 times 25 ms).
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string opened = read_file(record);
    ASSERT_EQ(opened.substr(0, opened.find('\n')), "https://example.com/a?b=1");
    // The child got the default SIGPIPE back (bit 13 of the ignored-signal mask is clear).
    auto ignored = opened.find("SigIgn:");
    ASSERT_NE(ignored, std::string::npos) << opened;
    // The 7 characters of "SigIgn:" are skipped, and stoull passes over the blank after them and
    // reads the mask as hexadecimal. Signal n is bit n - 1: for SIGPIPE, 13, that is 1 << 12 or
    // 0x1000, so a mask of 1000 would fail the check.
    auto mask = std::stoull(opened.substr(ignored + 7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << opened;
}

TEST(App, WebStorageDoesNotSurviveARestart) {
    AppHome home;
    {
        AppProcess app(home);
        EXPECT_EQ(app.value("localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept')"), "yes");
        app.signal(SIGTERM);
        // The first process has to be gone before the next one starts on the same home. Otherwise
        // that launch would hand over to it and end, and no restart would be tested.
        ASSERT_EQ(app.wait_exit(), 0);
    }
    AppProcess again(home);
    EXPECT_EQ(again.value("return localStorage.getItem('kept')"), nullptr);
}

class AppQuits : public ::testing::TestWithParam<int> {};

TEST_P(AppQuits, SignalEndsTheProcessWithZero) {
    AppHome home;
    AppProcess app(home);
    // A full round trip through the page, so that the signal meets an application that is up and
    // running and not one still starting.
    app.value("return true");
    app.signal(GetParam());
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}
INSTANTIATE_TEST_SUITE_P(Signals, AppQuits, ::testing::Values(SIGTERM, SIGINT));

TEST(App, CtrlQEndsTheProcessWithZero) {
    AppHome home;
    AppProcess app(home);
    // window_id() waits for the window to exist. If the keys cannot be sent, the app keeps running
    // and the wait below ends with -1.
    press(app.window_id(), "ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST(App, QuitAppCommandEndsTheProcessWithZero) {
    AppHome home;
    AppProcess app(home);
    app.value("return true");
    // Sent without waiting for an outcome: the process ends while carrying out the command, so an
    // answer may never come and value() could fail on that.
    app.send("await window.__CORVANE__.invoke('quit_app')");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST(App, BrokenSettingsEndStartUpWith101) {
    AppHome home;
    // The JSON stops in the middle of an entry. It is written before the launch because the
    // settings are read during start-up.
    write_file(home.corvane_home() / "settings.json", "{\"language\": ");
    AppProcess app(home);
    EXPECT_EQ(app.wait_exit(), 101);
    // Read only after the process has ended, when its error output is complete.
    std::string err = app.stderr_text();
    EXPECT_NE(err.find(std::string(k_setup_failure) + "Invalid settings.json: "), std::string::npos) << err;
}

TEST(App, WithoutASecretServiceStartUpEndsWith101AndKeepsTheLegacyUndoKey) {
    AppHome home;
    const std::string legacy_key(32, '\x5a');
    // The old key file is raw bytes, here 32 equal ones, and is put in place before start-up so
    // that there is something to move into the Secret Service.
    write_file(home.corvane_home() / "undo.key", legacy_key);
    // The display, and a session bus address where nothing answers.
    AppProcess app(home, {}, /*with_display=*/false,
                   {"DISPLAY=" + Desktop::get().display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-bus"});
    EXPECT_EQ(app.wait_exit(), 101);
    std::string err = app.stderr_text();
    EXPECT_NE(err.find(std::string(k_setup_failure) + "The Secret Service of the desktop is unavailable: "), std::string::npos)
        << err;
    // The key could not be moved, so its file stays as it was.
    EXPECT_EQ(read_file(home.corvane_home() / "undo.key"), legacy_key);
}

TEST(App, NoDisplayIsAFailedBuildWith101) {
    AppHome home;
    AppProcess app(home, {}, /*with_display=*/false);
    EXPECT_EQ(app.wait_exit(), 101);
    std::string err = app.stderr_text();
    // rfind with position 0 can match only at the very beginning, so the message must also be the
    // first thing written to standard error. The setup failures above are looked for anywhere in
    // the text.
    EXPECT_EQ(err.rfind("error while building Corvane: ", 0), 0u) << err;
}

TEST(App, AnInstanceDirectoryOfAnotherKindIsAFailedBuild) {
    AppHome home;
    // A plain file takes the place where the app expects its instance directory, so start-up
    // cannot use that path. The launch must end with a message instead of running without the
    // directory.
    write_file(home.root() / "run/corvane", "not a directory");
    AppProcess app(home);
    EXPECT_EQ(app.wait_exit(), 101);
    EXPECT_NE(app.stderr_text().find("error while building Corvane: The instance directory"), std::string::npos)
        << app.stderr_text();
}
