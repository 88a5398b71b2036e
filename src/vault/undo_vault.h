#pragma once
// The undo journal store. (Minimal form; the journal area fills in the database and backups.)
#include <filesystem>

#include "lib/result.h"

namespace corvane::vault {

class UndoVault {
public:
    static Result<UndoVault> open(const std::filesystem::path& home);
    Result<void> cleanup();
};

}  // namespace corvane::vault
