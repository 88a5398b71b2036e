#pragma once
// The module's process-wide state and the GTK side of the clipboard.
#include <cstdint>
#include <string>
#include <vector>

#include "x_reader.h"

namespace corvane::native_x11 {

// The persistent private connection (opened on first use; null without an X server). Main thread.
XReader* reader();
// The clipboard change count after our own pending writes and every queued event.
int64_t clipboard_sequence();

// The clipboard's contents: in-process through GTK when a window of ours owns it, otherwise
// through the private connection.
SelectionContents read_clipboard();

// Takes the clipboard with plain text, or with a file list (its two file-list targets and the
// paths as text). False when GTK has no display or the ownership was refused.
bool own_clipboard_text(const std::string& text);
bool own_clipboard_files(const std::vector<std::string>& paths);

// The capture JSON of the current clipboard and frontmost window.
std::string capture_json_now();
std::string capture_json(const FrontContext& context, int64_t sequence, const SelectionContents& contents);

char* copy_out(const std::string& text);

}  // namespace corvane::native_x11
