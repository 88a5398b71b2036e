/*
 * Tests the updater at two levels: direct calls for signatures, versions, unpacking and
 * installing, then the check and install commands of a real corvane-headless process talking to a
 * loopback server. Archives and signatures are made afresh by the fixture helpers. Installation
 * lays out an old 1.0.6 tree, UpdateService plays the check endpoint and the download, and Driver
 * starts the child process against both. Tests of refused installs look at the same evidence:
 * old.txt must still hold "old", and where entries are counted, nothing may have been left beside
 * the application directory.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "corvane/build_info.h"
#include "lib/fs.h"
#include "release_fixture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "updater/installer.h"
#include "updater/minisign.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

// Encodes the whole public key file, comment line included, which is the form parse_public_key is
// given throughout these tests.
std::string test_key_base64() { return updater::base64_encode(read_file(test_public_key())); }

// One key has to verify both minisign formats: the prehashed one signs a hash of the data, the
// legacy one the data itself.
TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
    auto key = updater::parse_public_key(test_key_base64());
    ASSERT_TRUE(key.ok()) << key.error_text();
    const std::string data = "release bytes";
    for (bool legacy : {false, true}) {
        std::string sig = minisign_sign(data, test_secret_key(), "corvane 1.0.7", legacy);
        EXPECT_TRUE(updater::verify_signature(*key, data, sig).ok()) << (legacy ? "legacy" : "prehashed");
    }
}

// Each case spoils one input and leaves the others valid, so a refusal can only come from that
// input.
TEST(Minisign, RefusesEveryTamperedPiece) {
    auto key = *updater::parse_public_key(test_key_base64());
    const std::string data = "release bytes";
    const std::string sig = minisign_sign(data, test_secret_key(), "corvane 1.0.7");
    TempDir other;
    // This is a well-formed signature over the same data and comment; only the key that made it
    // differs.
    const std::string foreign = minisign_sign(data, make_key_pair(other.path()), "corvane 1.0.7");

    std::string tampered_comment = sig;
    // Both texts are 13 characters long, so the layout of the signature file stays intact. Only
    // minisign's second signature, which covers the trusted comment, can reveal the change.
    tampered_comment.replace(tampered_comment.find("corvane 1.0.7"), 13, "corvane 9.9.9");
    std::string truncated = sig.substr(0, sig.size() / 2);

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
    } cases[] = {
        {"changed data", data + "!", sig},
        {"other key", data, foreign},
        {"trusted comment", data, tampered_comment},
        {"truncated signature", data, truncated},
        {"garbage", data, "not a signature"},
    };
    for (const auto& c : cases) {
        auto r = updater::verify_signature(key, c.message, c.signature);
        ASSERT_FALSE(r.ok()) << c.name;
        const std::string& text = r.error_text();
        // The cases fail at different stages, such as parsing, key comparison or the check itself,
        // so any of three wordings will do here. The exact text is pinned only for changed data,
        // after the loop.
        bool in_signature_class = text.find("signature verification failed") != std::string::npos ||
                                  text.find("invalid signature") != std::string::npos ||
                                  text.find("minisign") != std::string::npos;
        EXPECT_TRUE(in_signature_class) << c.name << ": " << text;
    }
    EXPECT_EQ(updater::verify_signature(key, data + "!", sig).error_text(), "The signature verification failed");
}

// The pairs cover the rules where plain text comparison goes wrong. Numbers compare as numbers, so
// 1.0.10 is above 1.0.9 and beta.2 below beta.10. A pre-release is below its release, a numeric
// identifier is below an alphabetic one, and build metadata after "+" does not count.
TEST(Versions, SemanticOrder) {
    struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.0.6", "1.0.6", 0},       {"1.0.7", "1.0.6", 1},        {"1.0.10", "1.0.9", 1},
        {"2.0.0", "1.99.99", 1},     {"1.0.7-beta.1", "1.0.7", -1}, {"1.0.7-beta.2", "1.0.7-beta.10", -1},
        {"1.0.7-alpha", "1.0.7-1", 1}, {"1.0.7+build.5", "1.0.7", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Malformed versions have no order at all: a missing patch number, a leading zero, an empty
    // pre-release, a "v" prefix and empty text each give nullopt, not a result that could pass for
    // "older".
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "v1.0.0", ""})
        EXPECT_FALSE(updater::compare_versions(bad, "1.0.0").has_value()) << bad;
}

// The text form drops the hour's leading zero (05 becomes 5, 00 becomes 0), always shows a
// fraction (".0" when there is none) and adds seconds to the offset. Z and -00:00 both come out as
// +00:00:00; the time itself is not converted to UTC, so 18:30 at +02:00 stays 18:30.
TEST(Versions, PublishedAtTextForm) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2025-03-04T05:06:07Z", "2025-03-04 5:06:07.0 +00:00:00"},
        {"2025-03-04T18:30:00.25+02:00", "2025-03-04 18:30:00.25 +02:00:00"},
        {"2025-03-04T00:00:00.123456789-05:30", "2025-03-04 0:00:00.123456789 -05:30:00"},
        {"2025-03-04T10:00:00-00:00", "2025-03-04 10:00:00.0 +00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::published_at_text(c.in), std::optional<std::string>(c.out)) << c.in;
    // The first text lacks the "T", the seconds and the offset; the second has the right shape but
    // a month of 13. Both must be refused, so shape and range are each checked.
    EXPECT_FALSE(updater::published_at_text("2025-03-04 05:06").has_value());
    EXPECT_FALSE(updater::published_at_text("2025-13-04T05:06:07Z").has_value());
}

TEST(Unpack, RefusesEntriesThatLeaveTheTreeOrAreNotPlainFiles) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
    };
    // In the chained case, a/b leads to the top of the tree. The target a/b/.. shortens to "a" as
    // text, but on disk it goes through b to the top and then one level higher. Judging targets by
    // their text alone would let it pass.
    std::vector<Case> cases = {
        {"absolute path", {{"/tmp/corvane-escape", "file", "x"}}},
        {"dot dot", {{"../escape", "file", "x"}}},
        {"inner dot dot", {{"a/../../escape", "file", "x"}}},
        {"symlink out", {{"link", "symlink", "../../etc"}}},
        {"absolute symlink", {{"link", "symlink", "/etc/passwd"}}},
        // Each target stays inside when read against its own name; followed on disk, c is the parent.
        {"chained links", {{"a", "dir", ""}, {"a/b", "symlink", ".."}, {"c", "symlink", "a/b/.."}}},
        {"dot dot inside a link", {{"bin", "dir", ""}, {"link", "symlink", "bin/../bin"}}},
        {"hard link", {{"a", "file", "x"}, {"b", "hardlink", "/etc/passwd"}}},
        {"fifo", {{"pipe", "fifo", ""}}},
        {"device", {{"dev", "chardev", ""}}},
    };
    for (const auto& c : cases) {
        // Unpacking into "out" below a fresh directory keeps the cases apart, and puts the place
        // "../escape" would reach inside that directory too.
        TempDir dir;
        auto r = updater::unpack_release(make_tar_gz(c.entries), dir / "out");
        EXPECT_FALSE(r.ok()) << c.name;
        // Looks beside the temporary directory, which is where the absolute path case points when
        // temporary directories are made directly under /tmp.
        EXPECT_FALSE(stdfs::exists(dir.path().parent_path() / "corvane-escape")) << c.name;
    }
    // The counterpart to the refusals: a link that stays inside the tree is allowed, so refusing
    // all links would fail here.
    TempDir dir;
    auto good = updater::unpack_release(
        make_tar_gz({{"bin", "dir", ""}, {"bin/tool", "file", "t", 0755}, {"link", "symlink", "bin/tool"}}), dir / "out");
    ASSERT_TRUE(good.ok()) << good.error_text();
    // Reading through the link shows that it was made as a link to bin/tool and leads to that
    // file's content.
    EXPECT_EQ(read_file(dir / "out" / "link"), "t");
    EXPECT_FALSE(updater::unpack_release("not an archive", dir / "garbage").ok());
}

// An install directory holding the old version.
struct Installation {
    TempDir root;
    // Derived from root, so root must stay declared above it: members are initialised in the order
    // of their declaration.
    stdfs::path dir = root / "app";
    // The old program exits with 3 while the release script exits with 0, so an exit status tells
    // which of them ran. Without the manifest, the directory is one the installer must refuse.
    Installation(bool with_manifest = true) {
        write_file(dir / "corvane", "#!/bin/sh\nexit 3\n");
        write_file(dir / "old.txt", "old");
        if (with_manifest) write_file(dir / updater::k_install_manifest, install_manifest("1.0.6"));
    }
    updater::InstallTarget target() const { return {dir, dir / "corvane"}; }
    // The application directory counts as well, so 1 means that nothing else lies beside it.
    size_t entries_beside() const {
        return std::distance(stdfs::directory_iterator(root.path()), stdfs::directory_iterator());
    }
};

TEST(Install, ExchangesTheTreeAndRemovesTheOldOne) {
    Installation install;
    ASSERT_TRUE(updater::install_release(install.target(), make_release("v2"), "1.0.7", "1.0.6").ok());
    EXPECT_EQ(read_file(install.dir / "resources" / "data.txt"), "v2");
    // A file known only to the old version must be gone: the tree is exchanged as a whole, not
    // copied over the old one.
    EXPECT_FALSE(stdfs::exists(install.dir / "old.txt"));
    EXPECT_EQ(install.entries_beside(), 1u);  // no staging directory left
}

// Installations may share a parent directory, so an update may remove only what its name ties to
// this installation. Matching by prefix alone would also hit the staging directories of "app2" and
// of "app.Ab12Cd34", whose names start the same way.
TEST(Install, ClearsOnlyTheLeftOversOfItsOwnDirectory) {
    Installation install;
    struct Case {
        std::string name;
        bool cleared;
    };
    // The near misses of the earlier naming have seven characters, nine, a hyphen or an ending
    // after the eight; each breaks the pattern in one way and must therefore survive.
    const std::vector<Case> cases = {
        {updater::update_staging_name(install.dir, "Ab12Cd34"), true},
        {updater::update_staging_name(install.dir, "Ab12Cd34") + ".old", true},
        // Another application directory beside this one, whose name begins with this one's.
        {updater::update_staging_name(install.root / "app2", "Ab12Cd34"), false},
        {updater::update_staging_name(install.root / "app.Ab12Cd34", "Ef56Gh78"), false},
        // The earlier naming: the prefix and eight letters or digits, without the directory's name.
        {std::string(build_info::k_update_staging_prefix) + "Ab12Cd34", true},
        {std::string(build_info::k_update_staging_prefix) + "Ab12Cd3", false},
        {std::string(build_info::k_update_staging_prefix) + "Ab12Cd345", false},
        {std::string(build_info::k_update_staging_prefix) + "Ab12-d34", false},
        {std::string(build_info::k_update_staging_prefix) + "Ab12Cd34.old", false},
        {std::string(build_info::k_install_staging_prefix) + "Ab12Cd34", false},
        {std::string(build_info::k_install_staging_prefix) + "app.Ab12Cd", false},
    };
    // Each left-over is a directory with a file in it, so clearing has to remove directories that
    // are not empty.
    for (const Case& c : cases) write_file(install.root / c.name / "left.txt", "left");
    ASSERT_TRUE(updater::install_release(install.target(), make_release("v2"), "1.0.7", "1.0.6").ok());
    for (const Case& c : cases) EXPECT_EQ(stdfs::exists(install.root / c.name), !c.cleared) << c.name;
    // Of the eleven names three are cleared and eight stay, which with the application directory
    // makes nine entries. A staging directory left by this very update would raise the count.
    EXPECT_EQ(install.entries_beside(),
              1u + std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.cleared; }));
}

// Listing the directory beside the installation fails for real (no descriptor is left for it): the
// update is refused with the system's text before anything beside it is made or removed.
TEST(Install, AFailedListingIsAnsweredBeforeAnythingChanges) {
    Installation install;
    // A name the installer would clear in a normal run, so its survival shows that the refusal
    // came before the clearing.
    const stdfs::path left_over = install.root / updater::update_staging_name(install.dir, "Ab12Cd34");
    stdfs::create_directory(left_over);
    // Built before the limit is lowered, because making an archive needs descriptors of its own.
    const std::string release = make_release("v2");
    // Non-blocking, so that reading an empty queue at the end returns at once instead of waiting
    // for an event.
    fs::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    // The watch covers direct entries of the parent directory only, which is where staging
    // directories and exchanged trees appear. It must be in place before the limit drops, as it
    // takes a descriptor too.
    ASSERT_GE(::inotify_add_watch(watch.get(), install.root.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup gives the lowest free number, and the limit is one above the highest number allowed. If
    // it gives 5, then 0 to 4 are taken and a limit of 5 leaves none to hand out, so the next open
    // fails with EMFILE. Descriptors already open keep working.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    struct rlimit none = saved;
    // Only the soft limit changes; the hard limit stays, so the process may raise the soft one
    // again without privileges.
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto r = updater::install_release(install.target(), release, "1.0.7", "1.0.6");
    // Restored before the result is examined: a failing ASSERT leaves the test at once, and later
    // tests in this process would then have no descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_FALSE(r.ok());
    // `fs` is the project's own namespace here; the standard library's is `stdfs`.
    EXPECT_EQ(r.error_text(), fs::io_error_message(EMFILE));
    // Every change beside the installation is queued on the watch by the time the call returns.
    char events[4096];
    EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "something was made or removed beside the installation";
    // EAGAIN means that the queue was empty, which tells it apart from a read that failed for some
    // other reason.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(stdfs::exists(left_over));
    EXPECT_EQ(read_file(install.dir / "old.txt"), "old");
}

// The manifest is what marks a directory as one the updater may replace. Without it even a valid
// release is refused, and the count of 1 shows that no staging directory stays behind.
TEST(Install, RefusesADirectoryWithoutManifestAndChangesNothing) {
    Installation install(false);
    auto r = updater::install_release(install.target(), make_release("v2"), "1.0.7", "1.0.6");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("Permission denied"), std::string::npos);
    EXPECT_EQ(read_file(install.dir / "old.txt"), "old");
    EXPECT_EQ(install.entries_beside(), 1u);
}

TEST(Install, BadArchiveLeavesInstallationUntouched) {
    Installation install;
    // This archive is refused during unpacking, after the target itself was acceptable, so
    // anything staged for it has to be gone again.
    auto r = updater::install_release(install.target(), make_tar_gz({{"../escape", "file", "x"}}), "1.0.7", "1.0.6");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(install.dir / "old.txt"), "old");
    EXPECT_EQ(install.entries_beside(), 1u);
    // A release without the manifest would leave an installation that can never update again.
    r = updater::install_release(install.target(), make_tar_gz({{"corvane", "file", "x"}}), "1.0.7", "1.0.6");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(install.dir / "old.txt"), "old");
}

TEST(Install, TheReleaseManifestMustNameTheOfferedNewerVersion) {
    struct Case {
        const char* name;
        std::string archive;
        const char* offered;
        const char* expected;
    } cases[] = {
        {"replayed older release", make_release("old", "1.0.5"), "9.9.9", "The signature verification failed"},
        {"manifest differs from offer", make_release("v2", "1.0.8"), "1.0.7", "The signature verification failed"},
        {"same as running", make_release("v2", "1.0.6"), "1.0.6", "The signature verification failed"},
        {"older than running", make_release("v2", "1.0.5"), "1.0.5", "The signature verification failed"},
        {"manifest without version",
         make_tar_gz({{updater::k_install_manifest, "file", "{}"}, {"corvane", "file", "x"}}), "1.0.7",
         "The downloaded update is not a valid Corvane release archive"},
        {"manifest that is a link",
         make_tar_gz({{"m", "file", install_manifest("1.0.7")}, {updater::k_install_manifest, "symlink", "m"},
                      {"corvane", "file", "x"}}),
         "1.0.7", "The downloaded update is not a valid Corvane release archive"},
    };
    for (const auto& c : cases) {
        // A new installation for each case, so that one wrongly accepted release cannot influence
        // the next case.
        Installation install;
        auto r = updater::install_release(install.target(), c.archive, c.offered, "1.0.6");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error_text(), c.expected) << c.name;
        EXPECT_EQ(read_file(install.dir / "old.txt"), "old") << c.name;
        EXPECT_EQ(install.entries_beside(), 1u) << c.name;
    }
    // The control case: a matching, newer manifest is accepted, and the installed tree then
    // reports 1.0.7, the version later updates will find there.
    Installation install;
    ASSERT_TRUE(updater::install_release(install.target(), make_release("v2", "1.0.7"), "1.0.7", "1.0.6").ok());
    EXPECT_EQ(updater::manifest_version(install.dir).value(), "1.0.7");
}

// The update service: the check endpoint and the release download.
struct UpdateService {
    LoopbackServer server;
    std::string release;
    std::string signature;
    std::string offered = "1.0.7";
    std::optional<std::string> download_url;  // the server's own address unless set
    bool offer = true;
    int download_status = 200;
    bool truncate = false;

    UpdateService(std::string archive, std::string minisig) : release(std::move(archive)), signature(std::move(minisig)) {
        // The handler reads the fields at each request, so a test can change `offer` or `offered`
        // between two commands. It holds `this`, so the object must stay at its address once
        // built.
        server.set_handler([this](const RecordedRequest& r) {
            if (r.path().rfind("/api/desktop/update/", 0) == 0) {
                // Status 204 without a body is how the service says that there is no update.
                if (!offer) { ScriptedReply none; none.status = 204; none.reason = "No Content"; return none; }
                Json body = Json::object();
                body["version"] = offered;
                body["notes"] = "Fixes";
                body["pub_date"] = "2025-03-04T05:06:07Z";
                body["url"] = download_url.value_or(server.origin() + "/release.tar.gz");
                // The whole minisign file is base64-encoded into one JSON string, line breaks
                // included.
                body["signature"] = updater::base64_encode(signature);
                return ScriptedReply::json(200, dump(body));
            }
            if (r.path() == "/release.tar.gz") {
                ScriptedReply reply;
                reply.status = download_status;
                reply.reason = "Whatever";
                reply.body = download_status == 200 ? release : "missing";
                // Announces the full length but sends half the bytes, so the client meets a broken
                // transfer rather than a complete, smaller file.
                if (truncate) {
                    reply.declared_length = release.size();
                    reply.body = release.substr(0, release.size() / 2);
                }
                return reply;
            }
            ScriptedReply missing; missing.status = 404; missing.reason = "Nope"; return missing;
        });
    }
};

// Runs corvane-headless with its own home against one service, with CORVANE_TEST_INSTALL_DIR
// naming the installation to update. The marker path travels in the environment because the
// release script that replaces the process reads it from there. `app` is declared last and so is
// destroyed first, before the directories the child works in.
struct Driver {
    TempDir home;
    Installation install;
    stdfs::path marker = home / "restarted";
    std::unique_ptr<Headless> app;
    explicit Driver(const std::string& origin, bool manifest = true) : install(manifest) {
        app = std::make_unique<Headless>(
            std::vector<std::string>{"--home", (home / "h").string(), "--cloud-url", origin},
            std::vector<std::string>{"CORVANE_TEST_INSTALL_DIR=" + install.dir.string(),
                                     "CORVANE_TEST_MARKER=" + marker.string()});
    }
};

TEST(UpdateCommands, CheckAnswersTheRecordAndNullWithoutUpdate) {
    std::string archive = make_release("v2");
    UpdateService service(archive, minisign_sign(archive, test_secret_key(), "corvane 1.0.7"));
    Driver d(service.server.origin());
    Json check = d.app->call("check_for_update");
    // Compares the serialised text, which pins the field names, their order and the reformatted
    // date as well as the values.
    EXPECT_EQ(dump(check["value"]),
              R"({"currentVersion":"1.0.6","version":"1.0.7","notes":"Fixes","publishedAt":"2025-03-04 5:06:07.0 +00:00:00"})");
    auto request = service.server.last_request();
    // The request path carries the platform and the running version, from which the service can
    // decide what to offer.
    EXPECT_EQ(request.path().rfind("/api/desktop/update/linux/", 0), 0u) << request.path();
    EXPECT_NE(request.path().find("/1.0.6"), std::string::npos);
    service.offer = false;
    EXPECT_EQ(d.app->call("check_for_update")["value"], nullptr);
    EXPECT_EQ(d.app->call("install_update")["error"], "No Corvane update is currently available");
    service.offer = true;
    // Here the service does answer with a record, but for the version already running; the client
    // has to compare for itself and report null.
    service.offered = "1.0.6";
    EXPECT_EQ(d.app->call("check_for_update")["value"], nullptr);
    EXPECT_EQ(d.app->finish(), 0);
}

TEST(UpdateCommands, InstallationHeaderOnBothRequestsAndDroppedWhenTheIdIsInvalid) {
    std::string archive = make_release("v2");
    UpdateService service(archive, minisign_sign(archive, test_secret_key(), "corvane 1.0.7"));
    {
        Driver d(service.server.origin());
        EXPECT_TRUE(d.app->call("check_for_update")["ok"].get<bool>());
        std::string doc = read_file(d.home / "h" / "installation.json");
        // The search text is three characters long, so adding 3 lands on the first character of
        // the value; 36 is the length of a UUID in text form. This relies on the id being the
        // first string value in the document.
        std::string id = doc.substr(doc.find(": \"") + 3, 36);
        EXPECT_EQ(service.server.last_request().header("X-Corvane-Installation-Id"), id);
        // Sent without waiting for an answer, because a successful install replaces the process.
        // The status that finish reports is then the new program's.
        d.app->send_line(R"({"id":99,"cmd":"install_update","args":{}})");
        EXPECT_EQ(d.app->finish(), 0);
        auto requests = service.server.requests();
        // The three requests are the explicit check, the check that install_update makes itself,
        // and the download.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].path(), "/release.tar.gz");
        EXPECT_EQ(requests[2].header("X-Corvane-Installation-Id"), id);
    }
    Driver d(service.server.origin());
    // The document is still valid JSON but has no id. The check must go through all the same, just
    // without the header.
    write_file(d.home / "h" / "installation.json", "{}");
    EXPECT_EQ(d.app->call("check_for_update")["value"]["version"], "1.0.7");
    EXPECT_FALSE(service.server.last_request().header("X-Corvane-Installation-Id").has_value());
    EXPECT_EQ(d.app->finish(), 0);
}

TEST(UpdateCommands, InstallReplacesTheInstallationAndRestartsIntoIt) {
    std::string archive = make_release("v2");
    UpdateService service(archive, minisign_sign(archive, test_secret_key(), "corvane 1.0.7"));
    Driver d(service.server.origin());
    d.app->send_line(R"({"id":1,"cmd":"install_update","args":{}})");
    // The driver process is replaced by the new version's executable, which writes the marker.
    EXPECT_EQ(d.app->finish(), 0);
    EXPECT_EQ(read_file(d.marker), "v2");
    EXPECT_EQ(read_file(d.install.dir / "resources" / "data.txt"), "v2");
    EXPECT_EQ(d.install.entries_beside(), 1u);
    auto requests = service.server.requests();
    // No check command was sent, so the first of the two requests shows that install_update asks
    // the service itself before it downloads.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path(), "/release.tar.gz");
}

TEST(UpdateCommands, EveryFailedInstallAnswersItsTextAndLeavesTheInstallation) {
    const std::string archive = make_release("v2");
    const std::string good_sig = minisign_sign(archive, test_secret_key(), "corvane 1.0.7");
    TempDir other;
    const std::string foreign_sig = minisign_sign(archive, make_key_pair(other.path()), "corvane 1.0.7");
    std::string tampered_archive = archive;
    // Flips a single bit in the middle. The length stays the same, so the download looks complete
    // and the signature has to catch it.
    tampered_archive[tampered_archive.size() / 2] ^= 0x01;
    std::string tampered_comment = good_sig;
    tampered_comment.replace(tampered_comment.find("corvane 1.0.7"), 13, "corvane 1.0.8");
    const std::string escaping = make_tar_gz({{"../escape", "file", "x"}});
    // Signed with the accepted key, so the signature passes and the refusal has to come from
    // unpacking.
    const std::string escaping_sig = minisign_sign(escaping, test_secret_key(), "corvane 1.0.7");
    // Manifest and program are in order and the signature below is good, which leaves the chained
    // links as the only reason to refuse.
    const std::string chained = make_tar_gz({{updater::k_install_manifest, "file", install_manifest("1.0.7")},
                                             {"corvane", "file", "x"},
                                             {"a", "dir", ""},
                                             {"a/b", "symlink", ".."},
                                             {"c", "symlink", "a/b/.."}});
    const std::string chained_sig = minisign_sign(chained, test_secret_key(), "corvane 1.0.7");
    // A genuine older release, properly signed, offered by the service as the new one.
    const std::string replayed = make_release("old", "1.0.5");
    // Even the trusted comment is truthful here. Nothing about the signature is wrong, so only the
    // version rules can stop the older release.
    const std::string replayed_sig = minisign_sign(replayed, test_secret_key(), "corvane 1.0.5");
    const std::string other_version = make_release("v3", "1.0.8");
    const std::string other_version_sig = minisign_sign(other_version, test_secret_key(), "corvane 1.0.8");

    struct Case {
        const char* name;
        std::string archive;
        std::string signature;
        int status = 200;
        bool truncate = false;
        bool manifest = true;
        // Only the start is compared, since some messages, such as "Download request failed: ", go
        // on with details that are not fixed here.
        const char* expected_prefix;
        std::optional<std::string> download_url = std::nullopt;
    };
    std::vector<Case> cases = {
        {"other key", archive, foreign_sig, 200, false, true, "minisign: the signature was made with a different key"},
        {"tampered archive", tampered_archive, good_sig, 200, false, true, "The signature verification failed"},
        {"tampered comment", archive, tampered_comment, 200, false, true, "The signature verification failed"},
        {"not found", archive, good_sig, 404, false, true, "Download request failed with status: 404 Not Found"},
        {"truncated", archive, good_sig, 200, true, true, "Download request failed: "},
        {"escaping path", escaping, escaping_sig, 200, false, true, "The downloaded update is not a valid Corvane release"},
        {"no manifest", archive, good_sig, 200, false, false, "Permission denied"},
        {"replayed older release", replayed, replayed_sig, 200, false, true, "The signature verification failed"},
        {"manifest differs from offer", other_version, other_version_sig, 200, false, true,
         "The signature verification failed"},
        {"chained links", chained, chained_sig, 200, false, true, "The downloaded update is not a valid Corvane release"},
        {"plain http elsewhere", archive, good_sig, 200, false, true,
         "Download request failed: the download address must use https", "http://updates.example.com/release.tar.gz"},
    };
    for (const auto& c : cases) {
        UpdateService service(c.archive, c.signature);
        service.download_status = c.status;
        service.truncate = c.truncate;
        service.download_url = c.download_url;
        Driver d(service.server.origin(), c.manifest);
        // Unlike a successful install, a failed one leaves the process running, so waiting for its
        // answer works.
        Json answer = d.app->call("install_update");
        ASSERT_FALSE(answer["ok"].get<bool>()) << c.name;
        std::string text = answer["error"].get<std::string>();
        EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << text;
        EXPECT_EQ(read_file(d.install.dir / "old.txt"), "old") << c.name;
        EXPECT_EQ(d.install.entries_beside(), 1u) << c.name;
        // No marker means that the downloaded program was never started.
        EXPECT_FALSE(stdfs::exists(d.marker)) << c.name;
        // The driver is still there and answers.
        EXPECT_TRUE(d.app->call("check_for_update")["ok"].get<bool>()) << c.name;
        EXPECT_EQ(d.app->finish(), 0) << c.name;
    }
}

// `$$` is the shell's own process number, so ls lists the descriptors of the process that took the
// driver's place, not those of ls. Whatever the driver leaves open across the restart would show
// up in that list.
TEST(UpdateCommands, TheRestartedProcessHoldsOnlyTheStandardStreams) {
    // The new version lists its own descriptors on its standard output, which is still the
    // driver's; no redirection, which the shell would make with descriptors of its own. The shell
    // keeps the script it reads open as well.
    const std::string archive = make_release("", "1.0.7", "#!/bin/sh\nls -l /proc/$$/fd\nexit 0\n");
    UpdateService service(archive, minisign_sign(archive, test_secret_key(), "corvane 1.0.7"));
    Driver d(service.server.origin());
    // A check first, so the driver holds the databases and a used connection pool when it restarts.
    ASSERT_TRUE(d.app->call("check_for_update")["ok"].get<bool>());
    d.app->send_line(R"({"id":1,"cmd":"install_update","args":{}})");
    // Reads until the output ends, which happens when the new program exits. Lines the driver
    // wrote before the restart may be among them and are sorted out below.
    std::string listing;
    while (auto line = d.app->read_line(std::chrono::seconds(30))) listing += *line + "\n";
    EXPECT_EQ(d.app->finish(), 0);
    std::vector<int> others;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" -> ");
        // Only descriptor lines contain an arrow; the "total" line of ls and the driver's JSON
        // lines are skipped.
        if (arrow == std::string::npos) continue;
        std::string before = line.substr(0, arrow);
        // In a line ending in "00:00 7 -> /dev/null" the text before the arrow ends in "7", so the
        // number starts after the last space. The target begins four characters past the start of
        // " -> ".
        int fd = std::stoi(before.substr(before.rfind(' ') + 1));
        std::string target = line.substr(arrow + 4);
        // Two things are allowed: the standard streams 0 to 2 and the script that the shell itself
        // reads. Any other descriptor was inherited from the driver.
        if (fd > 2 && target != (d.install.dir / "corvane").string()) others.push_back(fd);
    }
    // Without this check an empty listing would pass, as it yields no unexpected descriptors
    // either.
    EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    EXPECT_TRUE(others.empty()) << listing;
}

}  // namespace
