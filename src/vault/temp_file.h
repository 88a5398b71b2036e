#pragma once
// A temporary file beside a user's file: created exclusively with mode 0600 and a dot name of a
// prefix, six random letters or digits and ".tmp"; deleted when dropped unless it was moved into
// place. Runs on the caller's thread.
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "lib/result.h"

namespace corvane::vault {

class TempFile {
public:
    static Result<TempFile> create(const std::filesystem::path& dir, std::string_view prefix);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    // Writes the whole content, sets the mode when given, and syncs.
    Result<void> write_and_sync(std::string_view bytes, std::optional<uint32_t> mode);
    // Moves the file to `target`, failing when the target exists.
    Result<void> move_no_replace(const std::filesystem::path& target);
    // Puts the file at `target` in one step, replacing what is there.
    Result<void> replace(const std::filesystem::path& target);
    const std::filesystem::path& path() const { return m_path; }

private:
    TempFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    Result<void> close_fd();
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_placed = false;
};

// A rename that refuses to overwrite; falls back to link + unlink where the file system has no
// such rename.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::vault
