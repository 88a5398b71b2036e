// Atomic replacement of one file by another. No X or GTK state: safe on any thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corvane_native.h"
#include "lib/fs.h"

namespace fs = corvane::fs;

extern "C" int32_t cv_replace_file(const char* original, const char* replacement) {
    if (!original || !replacement) return 0;
    auto exchanged = fs::rename_exchange(replacement, original);
    if (exchanged) {
        // The original now sits under the replacement's name.
        if (::unlink(replacement) == 0) return 1;
        // Could not drop it (a directory, say): swap back so nothing changed.
        (void)fs::rename_exchange(replacement, original);
        return 0;
    }
    if (!exchanged.error().is_os(EINVAL) && !exchanged.error().is_os(ENOSYS))
        return 0;
    // File systems without exchange: both must exist, then an ordinary atomic rename.
    struct stat st{};
    if (::lstat(original, &st) != 0 || ::lstat(replacement, &st) != 0) return 0;
    return ::rename(replacement, original) == 0 ? 1 : 0;
}
