/*
 * Checks how the settings store reads, refuses and writes settings.json in a temporary home. The
 * table-driven part opens one document per case and compares the exact error text, while the other
 * tests write through the store and compare the file byte for byte. Failures are forced by arming
 * named fault points with an errno value just before a write. Those faults outlive the call that
 * hits them, so they are cleared before the result is asserted; otherwise a failed assertion would
 * leave them armed for later tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "lib/fault.h"
#include "settings/settings_store.h"
#include "support/test_support.h"

using namespace corvane;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

struct OpenCase {
    const char* name;
    const char* document;
    const char* error;  // nullptr: opens
};

const OpenCase k_open_cases[] = {
    {"empty object", "{}", nullptr},
    {"version seven", "{\"version\": 7}", nullptr},
    {"version max", "{\"version\": 4294967295}", nullptr},
    {"repeated other member keeps last", "{\"language\": \"de\", \"language\": \"fr\"}", nullptr},
    {"empty document", "", "Invalid settings.json: EOF while parsing a value at line 1 column 0"},
    {"root array", "[]", "Invalid settings.json: invalid type: sequence, expected a settings document at line 1 column 1"},
    {"not json", "nope", "Invalid settings.json: expected ident at line 1 column 2"},
    {"trailing text", "{} x", "Invalid settings.json: trailing characters at line 1 column 4"},
    {"version negative", "{\"version\": -1}", "Invalid settings.json: invalid value: integer `-1`, expected u32 at line 1 column 15"},
    {"version too large", "{\"version\": 4294967296}",
     "Invalid settings.json: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
    {"version string", "{\"version\": \"1\"}", "Invalid settings.json: invalid type: string \"1\", expected u32 at line 1 column 16"},
    {"version float", "{\"version\": 1.5}", "Invalid settings.json: invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
    {"version twice", "{\"version\": 1,\n \"version\": 1}", "Invalid settings.json: duplicate field `version` at line 2 column 11"},
    {"unterminated", "{\"language\": \"de\"", "Invalid settings.json: EOF while parsing an object at line 1 column 17"},
};

class SettingsOpen : public ::testing::TestWithParam<OpenCase> {};

// A null error means the document must open. Otherwise the text must match in full and the file
// must keep its bytes, so a user can still mend a broken document by hand.
TEST_P(SettingsOpen, ReadsOrRefusesWithItsText) {
    const OpenCase& c = GetParam();
    TempDir home;
    write_file(home / "settings.json", c.document);
    auto store = settings::SettingsStore::open(home.path());
    if (c.error) {
        ASSERT_FALSE(store.ok());
        EXPECT_EQ(store.error_text(), c.error);
        // Nothing is repaired or replaced.
        EXPECT_EQ(read_file(home / "settings.json"), c.document);
    } else {
        ASSERT_TRUE(store.ok()) << store.error_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, SettingsOpen, ::testing::ValuesIn(k_open_cases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique. "version max" becomes
                             // "version_max", so two cases must not differ in punctuation alone.
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(SettingsStore, NewDocumentHoldsOnlyVersionWithPrivateMode) {
    TempDir home;
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok()) << store.error_text();
    EXPECT_EQ(read_file(home / "settings.json"), "{\n  \"version\": 1\n}\n");
    struct stat st;
    ASSERT_EQ(::stat((home / "settings.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsStore, ExistingDocumentIsNotRewrittenByOpening) {
    TempDir home;
    write_file(home / "settings.json", "{\"language\":\"de\"}");
    ASSERT_TRUE(settings::SettingsStore::open(home.path()).ok());
    // The document has no version and is not in the store's own layout, so a rewrite on opening
    // would show up as changed bytes.
    EXPECT_EQ(read_file(home / "settings.json"), "{\"language\":\"de\"}");
}

TEST(SettingsStore, WritesVersionFirstThenKeysInByteOrderKeepingUnknownMembers) {
    TempDir home;
    write_file(home / "settings.json",
               "{\"workspaceAccess\": true, \"zeta\": {\"b\": 1, \"a\": [1, 2]}, \"aiModels\": [], \"version\": 7}");
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok()) << store.error_text();
    // One set is enough to rewrite the whole document. The version 7 moves from last to first, the
    // new language lands between aiModels and workspaceAccess, and the members inside zeta are
    // sorted too, while the array keeps its order 1, 2.
    ASSERT_TRUE(store->set("language", FreeJson("fr")).ok());
    EXPECT_EQ(read_file(home / "settings.json"),
              "{\n  \"version\": 7,\n  \"aiModels\": [],\n  \"language\": \"fr\",\n  \"workspaceAccess\": true,\n"
              "  \"zeta\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 1\n  }\n}\n");
}

TEST(SettingsStore, MissingVersionIsWrittenAsOneOnNextWrite) {
    TempDir home;
    write_file(home / "settings.json", "{\"language\": \"de\"}");
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->version(), 1u);
    // Removing a key that is not there still writes the file, which is how the assumed version 1
    // reaches the disk.
    ASSERT_TRUE(store->remove("nothing").ok());
    EXPECT_EQ(read_file(home / "settings.json"), "{\n  \"version\": 1,\n  \"language\": \"de\"\n}\n");
}

TEST(SettingsStore, WrongTypesReadAsAbsent) {
    TempDir home;
    // Both members hold the wrong JSON type: a number where a string is read, and a string where a
    // flag is read. Opening still succeeds, and the readers fall back to no value and false.
    write_file(home / "settings.json", "{\"language\": 5, \"workspaceAccess\": \"yes\"}");
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE(store->get_string("language").has_value());
    auto access = settings::workspace_access(*store);
    EXPECT_FALSE(access.enabled);
    EXPECT_FALSE(access.notice_shown);
}

TEST(SettingsStore, FailedWriteKeepsValueInMemoryAndOnDiskUnchanged) {
    TempDir home;
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok());
    const std::string before = read_file(home / "settings.json");
    fault::set_fault("write_private.open", EACCES);
    auto written = store->set("language", FreeJson("de"));
    fault::clear_faults();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error_text(), "Permission denied (os error 13)");
    // Memory and disk differ from here on: the store answers "de" while the file still lacks it.
    // Setting another key then writes both, which the reopened store confirms.
    EXPECT_EQ(store->get_string("language"), "de");
    EXPECT_EQ(read_file(home / "settings.json"), before);
    // The next successful write carries the value.
    ASSERT_TRUE(store->set("selectedModel", FreeJson("m")).ok());
    auto reopened = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->get_string("language"), "de");
}

TEST(SettingsStore, FullDiskDuringWriteLeavesPreviousDocumentWhole) {
    TempDir home;
    auto store = settings::SettingsStore::open(home.path());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->set("language", FreeJson("de")).ok());
    const std::string before = read_file(home / "settings.json");
    // The three points fail while the temporary file is written, synced and put in place of the
    // old one. At each of them the file must still hold "de", since the new text may reach
    // settings.json only by the final replacement.
    for (const char* point : {"temp_file.write", "sync", "temp_file.replace"}) {
        fault::set_fault(point, ENOSPC);
        auto written = store->set("language", FreeJson("fr"));
        fault::clear_faults();
        ASSERT_FALSE(written.ok()) << point;
        EXPECT_EQ(written.error_text(), "No space left on device (os error 28)") << point;
        EXPECT_EQ(read_file(home / "settings.json"), before) << point;
    }
    // No temporary file is left behind.
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(home.path())) {
        (void)e;
        ++entries;
    }
    // The single entry is settings.json itself, so a second one would be a leftover temporary
    // file.
    EXPECT_EQ(entries, 1u);
}

}  // namespace
