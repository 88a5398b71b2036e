/* The six functions of the native module, as a table of plain C function pointers. The native
 * module (or the fake of tests and corvane-headless) fills one and hands it to the core with
 * corvane_set_native_table. All strings are NUL-terminated UTF-8 except paths, which are the
 * file system's bytes. Every function is called on the main thread except replace_file. */
#ifndef CORVANE_PLATFORM_NATIVE_TABLE_H
#define CORVANE_PLATFORM_NATIVE_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*cv_service_callback)(void);

typedef struct cv_native_table {
    /* A newly allocated capture JSON text, or NULL; released with free_string. */
    char* (*capture_clipboard_json)(void);
    void (*free_string)(char* text);
    /* 1 when the text was put on the clipboard, 0 otherwise. */
    int32_t (*write_clipboard)(const char* text);
    /* 1 replaced, 0 not replaced, -1 accessibility is off. */
    int32_t (*apply_selection)(int32_t process_id, const char* expected_text, const char* replacement,
                               const char* expected_window_title, int64_t clipboard_sequence);
    /* 1 when `original` was atomically replaced by `replacement`, 0 otherwise. */
    int32_t (*replace_file)(const char* original, const char* replacement);
    /* Installs the callback that a selection-capture request of the desktop calls. */
    void (*install_services_provider)(cv_service_callback callback);
} cv_native_table;

/* Plugs a table in (copied). A services callback installed earlier is installed again on it. */
void corvane_set_native_table(const cv_native_table* table);

#ifdef __cplusplus
}
#endif

#endif
