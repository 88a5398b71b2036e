/*
 * Chooses the native functions the core calls: the built-in fake ones, or a table of the real cv_
 * functions.
 */
#include "native_module.h"

#include "corvane_native.h"
#include "platform/fake_native.h"
#include "platform/native_table.h"

namespace corvane::headless {

void install_native_module(bool x11) {
    if (!x11) {
        platform::fake::install();
        return;
    }
    // Static, because the core is given its address, which must stay valid after the return.
    static const cv_native_table table = {cv_capture_clipboard_json, cv_free_string, cv_write_clipboard,
                                          cv_apply_selection,        cv_replace_file, cv_install_services_provider};
    corvane_set_native_table(&table);
}

}  // namespace corvane::headless
