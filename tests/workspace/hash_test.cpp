/*
 * Checks SHA-256 hashing of strings and of files read chunk by chunk. File hashes are compared
 * with sha256_hex of the same bytes, and that function is held to two known digests. A set fault
 * and a failing callback show how errors come back.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/fault.h"
#include "support/test_support.h"
#include "text_file/text_file.h"

using namespace corvane;
using corvane::test::TempDir;
using corvane::test::write_file;

namespace {

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(text_file::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(text_file::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CurrentHash, HashesWholeFilesAcrossChunks) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(*text_file::current_hash(dir / "empty"), text_file::sha256_hex(""));
    // Three full chunks and a 17-byte rest; the lone 'z' opens the second chunk, so swapping the
    // first two chunks would change the digest.
    std::string big(3 * text_file::k_chunk_size + 17, 'q');
    big[text_file::k_chunk_size] = 'z';
    write_file(dir / "big", big);
    EXPECT_EQ(*text_file::current_hash(dir / "big"), text_file::sha256_hex(big));
}

TEST(CurrentHash, ErrorsAreTheSystemText) {
    TempDir dir;
    auto missing = text_file::current_hash(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");

    write_file(dir / "f", "x");
    fault::set_fault("hash.read", EIO);
    auto failed = text_file::current_hash(dir / "f");
    // Cleared before the ASSERT, which returns on failure and would leave the fault set.
    fault::clear_faults();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "Input/output error (os error 5)");
}

TEST(HashFile, CheckBeforeEveryReadCanStopIt) {
    TempDir dir;
    write_file(dir / "f", std::string(2 * text_file::k_chunk_size, 'a'));
    int reads = 0;
    auto stopped = text_file::hash_file(dir / "f", [&]() -> Result<void> {
        // The second call fails, and the count staying at 2 shows that it is not called again.
        if (++reads == 2) return Error("CAPTURE_CANCELLED");
        return {};
    });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error_text(), "CAPTURE_CANCELLED");
    EXPECT_EQ(reads, 2);
}

}  // namespace
