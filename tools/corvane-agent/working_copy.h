#pragma once
// The working copy as the live agent's four file tools see it. Every path the model names is
// resolved beneath the copy's root by openat2, which refuses absolute symlinks and any `..` (from
// the path or a symlink) that would leave it. Used from one thread at a time.
#include <string>

#include "lib/fs.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::agent_standin {

class WorkingCopy {
public:
    Result<void> open(const std::string& root);

    // Each tool takes the model's arguments (an object with `path`, and `content` for writing)
    // and answers the text the model gets back, or the error it gets instead.
    Result<std::string> list_files(const FreeJson& args);
    Result<std::string> read_file(const FreeJson& args);
    Result<std::string> write_file(const FreeJson& args);
    Result<std::string> delete_file(const FreeJson& args);

private:
    Result<fs::UniqueFd> open_beneath(const std::string& rel, int flags, unsigned mode);
    // Creates the missing directories of a file's path, each one checked beneath the root.
    Result<void> make_parents(const std::string& rel);

    fs::UniqueFd m_root;
};

}  // namespace corvane::agent_standin
