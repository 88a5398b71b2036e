// The registration at start-up and set_shortcut, against a registrar that records every call
// (with the stored text of the action's key at that moment) and refuses chosen bindings.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "lib/fault.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::shortcuts;
using corvane::test::TempDir;

namespace {

// For texts known to parse: the result is dereferenced without a check.
Hotkey hk(const char* text) { return *parse_hotkey(text); }

// Stands in for the desktop. A registration is recorded before it is checked against `refused`, so
// failed attempts appear in `calls` too, and unregistering always succeeds. Tests can therefore
// compare the full order of attempts and rollbacks.
class RecordingRegistrar : public Registrar {
public:
    // Holds canonical texts, since they are compared with the output of `format_hotkey`.
    // "Shift+Super+Space" would never match.
    std::set<std::string> refused;
    std::vector<std::string> calls;
    // Set to see what the document held for a key when each call was made.
    const settings::SettingsStore* store = nullptr;
    // Read only while `store` is set.
    std::string watched_key;

    Result<void> register_hotkey(const Hotkey& hotkey) override {
        record("register " + format_hotkey(hotkey));
        if (refused.contains(format_hotkey(hotkey))) return Error("held by another application");
        return {};
    }
    Result<void> unregister_hotkey(const Hotkey& hotkey) override {
        record("unregister " + format_hotkey(hotkey));
        return {};
    }

private:
    void record(std::string call) {
        // Appends the stored text in brackets, or "-" when the key has none. "register
        // alt+super+KeyK [shift+super+KeyK]" thus means that the new binding was requested while
        // the old text was still in the store. With no store set, as in the start-up tests, the
        // call is recorded bare.
        if (store) call += " [" + store->get_string(watched_key).value_or("-") + "]";
        calls.push_back(std::move(call));
    }
};

settings::SettingsStore open_store(const TempDir& home, const std::string& document = "") {
    // An empty `document` writes no file, so the store opens on a home without settings.
    if (!document.empty()) test::write_file(home / "settings.json", document);
    auto store = settings::SettingsStore::open(home.path());
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(store.ok()) << store.error_text();
    return store.release_value();
}

FreeJson document(const TempDir& home) { return FreeJson::parse(test::read_file(home / "settings.json")); }

// The order is useClipboard, newTask, openApp, the same as in the answers of `get_shortcuts`.
std::vector<std::string> texts(const ShortcutBindings& b) {
    return {format_hotkey(b.hotkeys[0]), format_hotkey(b.hotkeys[1]), format_hotkey(b.hotkeys[2])};
}

constexpr const char* k_defaults_document =
    R"({"version":1,"globalShortcut":"shift+super+Space","newTaskShortcut":"shift+super+KeyK","openAppShortcut":"shift+alt+Space"})";

TEST(StartupShortcuts, ANewDocumentGetsTheDefaults) {
    TempDir home;
    auto store = open_store(home);
    RecordingRegistrar registrar;
    EXPECT_EQ(texts(register_startup_shortcuts(registrar, store)),
              (std::vector<std::string>{"shift+super+Space", "shift+super+KeyK", "shift+alt+Space"}));
    EXPECT_EQ(registrar.calls, (std::vector<std::string>{"register shift+super+Space", "register shift+super+KeyK",
                                                         "register shift+alt+Space"}));
    FreeJson doc = document(home);
    EXPECT_EQ(doc["globalShortcut"], "shift+super+Space");
    EXPECT_EQ(doc["newTaskShortcut"], "shift+super+KeyK");
    EXPECT_EQ(doc["openAppShortcut"], "shift+alt+Space");
}

TEST(StartupShortcuts, AnotherApplicationHoldingTheFirstRowShiftsEveryAction) {
    TempDir home;
    auto store = open_store(home, k_defaults_document);
    RecordingRegistrar registrar;
    // useClipboard is refused three times and gets row 2, shift+super+KeyK. That is the stored
    // text and default of newTask, which therefore skips both, is refused row 1, skips row 2 and
    // gets shift+alt+Space. openApp finds its own text taken in the same way and ends at row 4.
    // That makes four, two and two calls.
    registrar.refused = {"shift+super+Space"};
    EXPECT_EQ(texts(register_startup_shortcuts(registrar, store)),
              (std::vector<std::string>{"shift+super+KeyK", "shift+alt+Space", "alt+super+Space"}));
    // Stored text, default and row 1 are the same binding and each is asked; taken ones are not.
    EXPECT_EQ(registrar.calls,
              (std::vector<std::string>{"register shift+super+Space", "register shift+super+Space",
                                        "register shift+super+Space", "register shift+super+KeyK",
                                        "register shift+super+Space", "register shift+alt+Space",
                                        "register shift+super+Space", "register alt+super+Space"}));
    FreeJson doc = document(home);
    EXPECT_EQ(doc["globalShortcut"], "shift+super+KeyK");
    EXPECT_EQ(doc["newTaskShortcut"], "shift+alt+Space");
    EXPECT_EQ(doc["openAppShortcut"], "alt+super+Space");
}

struct StoredCase {
    const char* name;
    // Pasted into the document unquoted, so a string brings its own quotes and a bare 5 is a
    // number.
    const char* stored;  // JSON value under "globalShortcut"
    const char* first_call;
    const char* chosen;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredText : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredText, DecidesTheFirstCandidate) {
    const StoredCase& c = GetParam();
    TempDir home;
    auto store = open_store(home, std::string(R"({"globalShortcut":)") + c.stored + "}");
    RecordingRegistrar registrar;
    // Starts empty; the function adds the binding it chose, which is checked below.
    std::vector<Hotkey> taken;
    Hotkey chosen = load_and_register_shortcut(registrar, store, "globalShortcut", hk("shift+super+Space"), taken);
    ASSERT_FALSE(registrar.calls.empty());
    EXPECT_EQ(registrar.calls.front(), c.first_call);
    EXPECT_EQ(format_hotkey(chosen), c.chosen);
    EXPECT_EQ(taken, std::vector<Hotkey>{chosen});
    // The key is rewritten in canonical form.
    EXPECT_EQ(document(home)["globalShortcut"], c.chosen);
}

// Nothing is refused here, so the first candidate is also the one chosen. A text with one
// modifier, one that doesn't parse and a value that isn't text never reach the registrar: the
// default is asked for first, and its text replaces the stored value.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredText,
    ::testing::Values(
        StoredCase{"capitalised", R"("Shift+SUPER+Space")", "register shift+super+Space", "shift+super+Space"},
        StoredCase{"other", R"("control+alt+KeyP")", "register control+alt+KeyP", "control+alt+KeyP"},
        StoredCase{"one_modifier", R"("super+KeyK")", "register shift+super+Space", "shift+super+Space"},
        StoredCase{"no_parse", R"("shift+super+Nope")", "register shift+super+Space", "shift+super+Space"},
        StoredCase{"not_text", "5", "register shift+super+Space", "shift+super+Space"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupShortcuts, NothingRegistersStillGivesDistinctBindings) {
    TempDir home;
    // newTask's stored text is useClipboard's default: it may not share it.
    auto store = open_store(home, R"({"newTaskShortcut":"shift+super+Space"})");
    RecordingRegistrar registrar;
    // With every candidate refused, each action still ends with a binding. useClipboard keeps its
    // default, newTask may not use its stored text because that is now taken and falls back to its
    // own default, and openApp keeps its default too.
    for (const auto& row : candidate_table()) registrar.refused.insert(format_hotkey(row));
    registrar.refused.insert("shift+super+Space");
    EXPECT_EQ(texts(register_startup_shortcuts(registrar, store)),
              (std::vector<std::string>{"shift+super+Space", "shift+super+KeyK", "shift+alt+Space"}));
    EXPECT_EQ(document(home)["newTaskShortcut"], "shift+super+KeyK");
}

TEST(StartupShortcuts, AFailedWriteDoesNotStopStartUp) {
    TempDir home;
    auto store = open_store(home);
    RecordingRegistrar registrar;
    // Makes opening the file for writing fail. The store is opened before this, and the fault is
    // cleared straight after the call so that it can't reach other writes or tests.
    fault::set_fault("write_private.open", EACCES);
    ShortcutBindings chosen = register_startup_shortcuts(registrar, store);
    fault::clear_faults();
    EXPECT_EQ(texts(chosen), (std::vector<std::string>{"shift+super+Space", "shift+super+KeyK", "shift+alt+Space"}));
    // Kept in memory for the next write.
    EXPECT_EQ(store.get_string("openAppShortcut"), "shift+alt+Space");
}

// set_shortcut, from the three defaults registered.
struct SetCase {
    const char* name;
    const char* action;
    const char* value;
    // For a success this is the canonical text, which may differ from `value`, as in the
    // "same_binding" row.
    std::string answer;  // the text, or the error text when `fails`
    bool fails;
    // Each entry carries the action's stored text in brackets, as `RecordingRegistrar` adds it.
    std::vector<std::string> calls;
    // Applied before the call.
    bool refuse_new = false;
    // The rows set these flags by position, after `refuse_new`: in "settings_lock" the trailing
    // `false, true` means this one. A new flag belongs at the end, or the existing rows change
    // meaning.
    bool break_settings = false;
    bool break_shortcuts = false;
    bool write_fails = false;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetShortcut : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetShortcut, FollowsItsChecksAndRollsBack) {
    const SetCase& c = GetParam();
    TempDir home;
    auto opened = open_store(home);
    // Takes the start-up calls, so that the second registrar records only what `set_shortcut`
    // does.
    RecordingRegistrar setup;
    ShortcutBindings start = register_startup_shortcuts(setup, opened);
    PoisonLock<settings::SettingsStore> store("Settings lock failed", std::move(opened));
    PoisonLock<ShortcutBindings> bindings("Shortcut lock failed", start);
    // Read after start-up has stored the three defaults, so it is the baseline for "nothing is
    // written".
    std::string before = test::read_file(home / "settings.json");

    RecordingRegistrar registrar;
    {
        // The block releases the lock before `set_shortcut` runs, which needs it itself. The
        // pointer stays valid because the store remains inside `store`, and the registrar can then
        // read it without locking. This has to come before the store is marked broken, since
        // locking fails from then on.
        auto held = store.lock();
        registrar.store = &held.value().get();
    }
    auto action = action_from_name(c.action);
    // The fallback only lets the row with an unknown action get this far; that row expects no
    // calls, so the key is never used.
    registrar.watched_key = std::string(settings_key(action.value_or(Action::NewTask)));
    // The value is added as written, so a row that sets this flag must give its binding in
    // canonical form.
    if (c.refuse_new) registrar.refused.insert(c.value);
    if (c.break_settings) store.mark_broken_for_test();
    if (c.break_shortcuts) bindings.mark_broken_for_test();
    // Set last, so that only the write made by `set_shortcut` can fail.
    if (c.write_fails) fault::set_fault("write_private.open", EACCES);
    auto answer = set_shortcut(registrar, bindings, store, c.action, c.value);
    fault::clear_faults();

    if (c.fails) {
        ASSERT_FALSE(answer.ok()) << answer.value();
        EXPECT_EQ(answer.error_text(), c.answer);
    } else {
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        EXPECT_EQ(answer.value(), c.answer);
    }
    EXPECT_EQ(registrar.calls, c.calls);

    // Bindings that were marked broken can't be locked for reading, so that row skips this check.
    // In the others a failure must leave all three as they were, and a success changes only the
    // named action.
    if (!c.break_shortcuts) {
        auto now = bindings.lock();
        ShortcutBindings expected = start;
        if (!c.fails) expected[*action] = hk(c.value);
        EXPECT_EQ(texts(*now.value()), texts(expected));
    }
    // Covers failures and a request for the binding already held. With "write_fails" the store's
    // memory has the new text, yet the file must still match the baseline. The other branch can
    // dereference `action`, because an unknown one always fails.
    if (c.fails || c.answer == format_hotkey(start[action.value_or(Action::NewTask)])) {
        EXPECT_EQ(test::read_file(home / "settings.json"), before) << "nothing is written";
    } else {
        EXPECT_EQ(document(home)[std::string(settings_key(*action))], c.answer);
    }
}

const std::vector<std::string> k_none;
// The text expected for the EACCES that the fault injects, which is errno 13 on Linux.
const std::string k_write_error = "Permission denied (os error 13)";

// The rows follow the order of the checks: action, text, modifier count, lock, same binding, taken
// by another action. None of these touches the registrar. After them the old binding is released
// and the new one registered, and a failure undoes just what was done: "unavailable" only
// registers the old one again, while "settings_lock" and "write_fails" first release the new one.
// In "write_fails" the bracketed text changes from the third call on, since the store had already
// taken the new text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetShortcut,
    ::testing::Values(
        SetCase{"unknown_action", "copy", "alt+super+KeyK", "Unknown shortcut action", true, k_none},
        SetCase{"no_parse", "newTask", "alt+super+", "Choose a valid keyboard shortcut", true, k_none},
        SetCase{"one_modifier", "newTask", "super+KeyK", "Use at least two modifier keys for a global shortcut", true,
                k_none},
        SetCase{"shortcut_lock", "newTask", "alt+super+KeyK", "Shortcut lock failed", true, k_none, false, false, true},
        // The current binding in other letters: the canonical text, nothing registered or written
        // (a write would fail here).
        SetCase{"same_binding", "newTask", "SHIFT+Super+keyk", "shift+super+KeyK", false, k_none, false, false, false,
                true},
        SetCase{"taken_by_other", "newTask", "shift+alt+Space",
                "That shortcut is already assigned to another Corvane action", true, k_none},
        SetCase{"changed", "newTask", "alt+super+KeyK", "alt+super+KeyK", false,
                {"unregister shift+super+KeyK [shift+super+KeyK]", "register alt+super+KeyK [shift+super+KeyK]"}},
        SetCase{"unavailable", "newTask", "alt+super+KeyK", "That shortcut is unavailable: held by another application",
                true,
                {"unregister shift+super+KeyK [shift+super+KeyK]", "register alt+super+KeyK [shift+super+KeyK]",
                 "register shift+super+KeyK [shift+super+KeyK]"},
                true},
        SetCase{"settings_lock", "openApp", "alt+super+KeyK", "Settings lock failed", true,
                {"unregister shift+alt+Space [shift+alt+Space]", "register alt+super+KeyK [shift+alt+Space]",
                 "unregister alt+super+KeyK [shift+alt+Space]", "register shift+alt+Space [shift+alt+Space]"},
                false, true},
        // The new text stays in memory (the store's rule), the old binding is registered again.
        SetCase{"write_fails", "useClipboard", "alt+super+KeyK", k_write_error, true,
                {"unregister shift+super+Space [shift+super+Space]", "register alt+super+KeyK [shift+super+Space]",
                 "unregister alt+super+KeyK [alt+super+KeyK]", "register shift+super+Space [alt+super+KeyK]"},
                false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shortcuts, GetShortcutsAnswersInActionOrder) {
    PoisonLock<ShortcutBindings> bindings("Shortcut lock failed", default_shortcuts());
    auto answer = get_shortcuts(bindings);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(dump(answer.value()),
              R"({"useClipboard":"shift+super+Space","newTask":"shift+super+KeyK","openApp":"shift+alt+Space"})");
    // A broken lock is reported as an error with the text the lock was built with, not as default
    // or outdated bindings.
    bindings.mark_broken_for_test();
    EXPECT_EQ(get_shortcuts(bindings).error_text(), "Shortcut lock failed");
}

}  // namespace
