#include "vault/undo_vault.h"

namespace corvane::vault {

Result<UndoVault> UndoVault::open(const std::filesystem::path&) { return UndoVault{}; }
Result<void> UndoVault::cleanup() { return {}; }

}  // namespace corvane::vault
