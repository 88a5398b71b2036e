// The window follows the desktop's light or dark appearance: a fake settings portal on the
// test's session bus, GTK's own settings in the test home, and the page's media queries and
// pixels in the real application under Xvfb.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_process.h"
#include "bus_services.h"
#include "fake_portal.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

const std::string k_dark = "matchMedia('(prefers-color-scheme: dark)').matches";
const std::string k_light = "matchMedia('(prefers-color-scheme: light)').matches";

// GTK's own settings of the test user (no settings daemon runs under Xvfb).
void gtk_settings(const AppHome& home, const std::string& lines) {
    fs::create_directories(home.config_home() / "gtk-3.0");
    write_file(home.config_home() / "gtk-3.0/settings.ini", "[Settings]\n" + lines);
}

void gtk_prefers_dark(const AppHome& home, bool dark) {
    gtk_settings(home, std::string("gtk-application-prefer-dark-theme=") + (dark ? "true" : "false") + "\n");
}

// Waits (bounded) until the portal has been asked at least once.
bool wait_asked(const FakePortal& portal) {
    for (int i = 0; i < 400; ++i) {
        if (portal.read_one_calls() + portal.read_calls() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

struct StartCase {
    const char* name;
    FakePortal::Kind kind;
    guint32 scheme;
    bool gtk_dark;
    bool dark;
};

class AppearanceAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AppearanceAtStart, PageSchemeIsTheDesktops) {
    const StartCase& c = GetParam();
    AppHome home;
    gtk_prefers_dark(home, c.gtk_dark);
    FakePortal portal(Desktop::get().bus(), c.kind, c.scheme);
    AppProcess app(home);
    ASSERT_TRUE(wait_asked(portal));
    ASSERT_EQ(app.value(until(c.dark ? k_dark : k_light)), true) << app.stderr_text();
    // A portal with ReadOne is asked that way; the older one gets Read once ReadOne is refused.
    if (c.kind == FakePortal::Kind::Current) {
        EXPECT_EQ(portal.read_calls(), 0);
    } else if (c.kind == FakePortal::Kind::ReadOnly) {
        EXPECT_GE(portal.read_calls(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppearanceAtStart,
    ::testing::Values(StartCase{"ReadOneDark", FakePortal::Kind::Current, 1, false, true},
                      StartCase{"ReadOneLightOverGtkDark", FakePortal::Kind::Current, 2, true, false},
                      StartCase{"NoPreferenceKeepsGtkDark", FakePortal::Kind::Current, 0, true, true},
                      StartCase{"NoPreferenceKeepsGtkLight", FakePortal::Kind::Current, 0, false, false},
                      StartCase{"OlderPortalReadDark", FakePortal::Kind::ReadOnly, 1, false, true},
                      StartCase{"OlderPortalReadLightOverGtkDark", FakePortal::Kind::ReadOnly, 2, true, false},
                      // No appearance setting and no GSettings schema: GTK's own value.
                      StartCase{"NoAnswerKeepsGtkDark", FakePortal::Kind::NoAppearance, 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Appearance, FollowsChangesWhileTheAppRuns) {
    AppHome home;
    gtk_prefers_dark(home, false);
    FakePortal portal(Desktop::get().bus(), FakePortal::Kind::Current, 2);
    AppProcess app(home);
    ASSERT_TRUE(wait_asked(portal));
    ASSERT_EQ(app.value(until(k_light)), true);
    app.value("window.schemes = []; matchMedia('(prefers-color-scheme: dark)').addEventListener('change',"
              " e => window.schemes.push(e.matches)); return true");
    // Each change is awaited until the page heard it: two changes within one rendering update
    // would reach the page as one.
    auto heard = [](size_t count) { return until("window.schemes.length === " + std::to_string(count)); };
    portal.set(1);
    ASSERT_EQ(app.value(heard(1)), true);
    // GNOME's light setting answers 0: the window comes back to GTK's own light.
    portal.set(0);
    ASSERT_EQ(app.value(heard(2)), true);
    portal.set(1);
    ASSERT_EQ(app.value(heard(3)), true);
    portal.set(2);
    ASSERT_EQ(app.value(heard(4)), true);
    EXPECT_EQ(app.value("return window.schemes"), Json::array({true, false, true, false}));
    EXPECT_EQ(app.value(until(k_light)), true);
    // The style sheet's tokens follow at once.
    portal.set(1);
    ASSERT_EQ(app.value(until(k_dark)), true);
    EXPECT_EQ(app.value("return getComputedStyle(document.body).backgroundColor"), "rgb(7, 11, 19)");
}

TEST(Appearance, ReducedMotionFollowsGtksAnimationSetting) {
    for (bool animations : {true, false}) {
        AppHome home;
        gtk_settings(home, std::string("gtk-enable-animations=") + (animations ? "true" : "false") + "\n");
        AppProcess app(home);
        EXPECT_EQ(app.value("return matchMedia('(prefers-reduced-motion: reduce)').matches"), !animations);
    }
}

}  // namespace

namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb rgb(const std::string& hex) {
    auto channel = [&](size_t at) { return std::stoi(hex.substr(at, 2), nullptr, 16); };
    return {channel(0), channel(2), channel(4)};
}

// The colour of one pixel of an image file.
Rgb pixel(const fs::path& image, int x, int y) {
    ToolResult r = run_tool({"convert", image.string(), "-format",
                             "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    if (r.out.size() < 6) throw std::runtime_error("no pixel read from " + image.string());
    return rgb(r.out.substr(0, 6));
}

// A colour seen through a modal backdrop: #131921 at 0x38 over it (the blur keeps flat areas).
Rgb behind_backdrop(Rgb c) {
    double a = 0x38 / 255.0;
    auto mix = [a](int under, int over) { return static_cast<int>(under * (1 - a) + over * a + 0.5); };
    return {mix(c.r, 0x13), mix(c.g, 0x19), mix(c.b, 0x21)};
}

::testing::AssertionResult near(Rgb actual, Rgb expected) {
    if (std::abs(actual.r - expected.r) <= 3 && std::abs(actual.g - expected.g) <= 3 &&
        std::abs(actual.b - expected.b) <= 3)
        return ::testing::AssertionSuccess();
    char text[96];
    std::snprintf(text, sizeof text, "#%02x%02x%02x where #%02x%02x%02x was expected", actual.r, actual.g, actual.b,
                  expected.r, expected.g, expected.b);
    return ::testing::AssertionFailure() << text;
}

// Only the DejaVu families (fonts-dejavu-core): the window draws the same on every machine.
std::string pinned_fonts(const AppHome& home) {
    fs::path dir = home.root() / "fonts";
    fs::create_directories(dir);
    write_file(dir / "fonts.conf",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
               "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>" + (dir / "cache").string() + "</cachedir>\n"
               "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
               "  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>\n"
               "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
               "</fontconfig>\n");
    return "FONTCONFIG_FILE=" + (dir / "fonts.conf").string();
}

const fs::path k_references = fs::path(CORVANE_SOURCE_DIR) / "tests/shell/references/webkit";

// Compares a shot with its kept reference (CORVANE_UPDATE_REFERENCES=1 keeps the shot instead):
// at most 0.1 % of the pixels may differ by more than anti-aliasing does (the caret blinks).
::testing::AssertionResult matches_reference(const fs::path& shot, const std::string& name, int pixels) {
    fs::path reference = k_references / (name + ".png");
    const char* update = std::getenv("CORVANE_UPDATE_REFERENCES");
    if (update && std::string(update) == "1") {
        fs::create_directories(k_references);
        fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
        return ::testing::AssertionSuccess();
    }
    if (!fs::exists(reference)) return ::testing::AssertionFailure() << "no reference " << reference;
    ToolResult r = run_tool({"sh", "-c", "compare -metric AE -fuzz 16% \"$0\" \"$1\" null: 2>&1", shot.string(),
                             reference.string()});
    long differing = -1;
    try {
        differing = std::stol(r.out);
    } catch (const std::exception&) {
        return ::testing::AssertionFailure() << "compare failed: " << r.out;
    }
    if (differing <= pixels / 1000) return ::testing::AssertionSuccess();
    fs::path kept = fs::temp_directory_path() / ("corvane-look-" + name + ".png");
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
    return ::testing::AssertionFailure() << differing << " pixels differ from " << reference << "; the shot is " << kept
                                         << " (keep it with CORVANE_UPDATE_REFERENCES=1 if the change is meant)";
}

struct Look {
    const char* name;
    guint32 scheme;
    const char* border;
    const char* background;
    const char* card;
};

}  // namespace

TEST(Appearance, WindowLooksAsDesignedInLightAndDarkNarrowAndWide) {
    AppHome home;
    gtk_prefers_dark(home, false);
    FakePortal portal(Desktop::get().bus(), FakePortal::Kind::Current, 2);
    // With a tray host the desktop draws the title bar: the X window's size is the page's.
    FakeTrayWatcher tray_host(true);
    AppProcess app(home, {}, true, {pinned_fonts(home)});
    std::string id = app.window_id();
    ASSERT_TRUE(app.value(settled_capture_script()).is_number());
    // At the screen's corner the window can grow without leaving the screen.
    ASSERT_EQ(run_tool({"xdotool", "windowmove", "--sync", id, "0", "0"}).status, 0);
    const char* keep = std::getenv("CORVANE_LOOK_DIR");
    for (auto [width, height] : {std::pair{600, 440}, std::pair{1100, 720}}) {
        ASSERT_EQ(run_tool({"xdotool", "windowsize", "--sync", id, std::to_string(width), std::to_string(height)}).status, 0);
        ASSERT_EQ(app.value(until("innerWidth === " + std::to_string(width) + " && innerHeight === " +
                                  std::to_string(height))),
                  true);
        for (const Look& look : {Look{"light", 2, "d9dfe6", "f8fafd", "fdfeff"}, Look{"dark", 1, "29313d", "070b13", "0e141d"}}) {
            std::string name = std::string(look.name) + "-" + std::to_string(width) + "x" + std::to_string(height);
            SCOPED_TRACE(name);
            portal.set(look.scheme);
            ASSERT_EQ(app.value(until(look.scheme == 1 ? k_dark : k_light)), true);
            // A fresh home has no model yet: the model-setup prompt shows over the window.
            Json layout = app.value(
                "await document.fonts.ready;"
                // A scheme change fades colours (the composer's border): shoot once they settled.
                " await Promise.all(document.getAnimations().filter(a => a instanceof CSSTransition)"
                " .map(a => a.finished.catch(() => {})));"
                " await new Promise(r => requestAnimationFrame(() =>"
                " requestAnimationFrame(r)));"
                " const notice = document.querySelector('.security-notice')?.getBoundingClientRect();"
                " return {modal: document.querySelector('.preferences-backdrop') !== null,"
                " notice: notice ? [Math.round(notice.left), Math.round(notice.top)] : null,"
                " brand: getComputedStyle(document.querySelector('.desktop-brand')).display}");
            bool modal = layout["modal"] == true;
            auto seen = [&](const char* hex) { return modal ? behind_backdrop(rgb(hex)) : rgb(hex); };
            fs::path shot = home.root() / (name + ".png");
            std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
            // The web process paints on its own schedule: take shots until the scheme shows (bounded).
            bool painted = false;
            for (int i = 0; i < 100 && !painted; ++i) {
                if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(run_tool({"import", "-window", "root", "-crop", crop, "+repage", shot.string()}).status, 0);
                painted = near(pixel(shot, 0, 0), seen(look.border));
            }
            if (keep) fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
            // The 1 px frame round the window, the window's background below the header, the header's card.
            EXPECT_TRUE(near(pixel(shot, 0, 0), seen(look.border)));
            EXPECT_TRUE(near(pixel(shot, width - 1, height - 1), seen(look.border)));
            EXPECT_TRUE(near(pixel(shot, 4, 80), seen(look.background)));
            EXPECT_TRUE(near(pixel(shot, 4, 4), seen(look.card)));
            if (layout["notice"].is_array()) {
                int x = layout["notice"][0].get<int>() + 24, y = layout["notice"][1].get<int>() + 6;
                EXPECT_TRUE(near(pixel(shot, x, y), rgb(look.card))) << "the notice's card";
            }
            EXPECT_TRUE(matches_reference(shot, name, width * height));
            // The brand leaves the header at 760 px and less.
            EXPECT_EQ(layout["brand"] == "none", width <= 760);
        }
    }
}

TEST(Appearance, WithoutThePortalsSettingGSettingsDecidesAndIsFollowed) {
    AppHome home;
    gtk_prefers_dark(home, false);
    // The desktop's interface schema in the test's own data directory, values in a key file.
    fs::path schemas = home.root() / "system-data/glib-2.0/schemas";
    fs::create_directories(schemas);
    for (const char* file : {"org.gnome.desktop.interface.gschema.xml", "org.gnome.desktop.enums.xml"})
        fs::copy_file(fs::path("/usr/share/glib-2.0/schemas") / file, schemas / file);
    ASSERT_EQ(run_tool({"glib-compile-schemas", schemas.string()}).status, 0);
    fs::path keyfile = home.config_home() / "glib-2.0/settings/keyfile";
    fs::create_directories(keyfile.parent_path());
    write_file(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
    FakePortal portal(Desktop::get().bus(), FakePortal::Kind::NoAppearance, 0);
    AppProcess app(home, {}, true, {"GSETTINGS_BACKEND=keyfile"});
    ASSERT_EQ(app.value(until(k_dark)), true) << app.stderr_text();
    write_file(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='default'\n");
    ASSERT_EQ(app.value(until(k_light)), true);
    write_file(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
    ASSERT_EQ(app.value(until(k_dark)), true);
}
