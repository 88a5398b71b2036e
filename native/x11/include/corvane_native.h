/* The native module's exported functions. Strings are NUL-terminated UTF-8.
 * Every function runs on the main thread (the one that runs the GTK main loop), except
 * cv_replace_file, which touches no X or GTK state and runs on any thread, and
 * cv_read_service_request, which uses a connection of its own. */
#ifndef CORVANE_NATIVE_H
#define CORVANE_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The capture JSON of the clipboard and the frontmost window (or the pending hand-over payload),
 * newly allocated; null when it could not be produced. Release it with cv_free_string. */
char* cv_capture_clipboard_json(void);
/* Releases a text returned by this module (null allowed). */
void cv_free_string(char* text);
/* Puts plain text on the clipboard: 1 done, 0 not (null text, no display). */
int32_t cv_write_clipboard(const char* text);
/* Verifies the selection of the source application and replaces it: 1 replaced and read back,
 * 0 not replaced (the user's text is as before), -1 accessibility is off. */
int32_t cv_apply_selection(int32_t process_id, const char* expected_text, const char* replacement,
                           const char* expected_title, int64_t clipboard_sequence);
/* Atomically puts the replacement file in place of the original: 1 done (the replacement's own
 * name is gone), 0 otherwise (either file missing, or the system refused). */
int32_t cv_replace_file(const char* original, const char* replacement);
/* Stores the callback that a handed-over selection calls (replacing an earlier one). */
void cv_install_services_provider(void (*callback)(void));

/* Opens the module's private X connection and starts counting clipboard changes. Call once on
 * the main thread after gtk_init; the other functions open it on first use otherwise. 1, or 0
 * without an X display or when the server cannot report clipboard changes (no XFixes). */
int32_t cv_native_start(void);

/* For hosts without a GTK main loop of their own (corvane-headless): initialises GTK on this
 * thread and starts the module (1, or 0 without an X display); then call cv_native_iterate
 * often on the same thread so the clipboard we own answers other clients. cv_native_iterate
 * dispatches what is ready without waiting and answers 1 when it dispatched something. */
int32_t cv_native_gtk_init(void);
int32_t cv_native_iterate(void);

/* Launching side of a hand-over: the frontmost window's context plus, with no paths, the PRIMARY
 * selection (files, else text), or the given paths made absolute. A JSON text for
 * cv_handle_service_request, or null when there is no X display. */
char* cv_read_service_request(const char* const* paths, int32_t count);

/* Running side of a hand-over, on the main thread: copies the request's files or text to the
 * clipboard, stores the payload for the next capture, calls `activate` (may be null), then the
 * installed callback. 1 on success; 0 with *error_text set to a newly allocated message (release
 * with cv_free_string) and nothing stored, activated or called. */
int32_t cv_handle_service_request(const char* request_json, void (*activate)(void), char** error_text);

#ifdef __cplusplus
}
#endif

#endif
