#pragma once
// A private Xlib connection: reads selections (with INCR and a time limit per conversion), the
// frontmost window's context, and counts CLIPBOARD owner changes through XFixes.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::native_x11 {

struct FrontContext {
    int32_t process_id = 0;
    std::string application_id;
    std::string window_title;
};

// What a selection holds: local file paths (raw bytes) when it offers a file list, else text.
struct SelectionContents {
    std::vector<std::string> file_paths;
    std::optional<std::string> text;
};

// One conversion's answer: the bytes and the type the owner gave them.
struct Converted {
    std::string data;
    std::string type;
};

using Convert = std::function<std::optional<Converted>(const char* target)>;

// Picks the contents from an owner's targets: the file lists first, then text. `offered` (null
// when unknown) limits which targets are asked for.
SelectionContents contents_from(const Convert& convert, const std::vector<std::string>* offered);

class XReader {
public:
    // Opens the display (null name: $DISPLAY). Null when there is no X server.
    static std::unique_ptr<XReader> open(const char* display_name = nullptr);
    ~XReader();
    XReader(const XReader&) = delete;
    XReader& operator=(const XReader&) = delete;

    Display* display() const { return m_dpy; }

    // Counts CLIPBOARD owner changes from now on.
    bool watch_clipboard();
    // Whether clipboard changes are being counted (the server has XFixes).
    bool watching() const { return m_fixes_event_base >= 0; }
    // Round trip, then handles every queued event; the change count after that.
    int64_t sequence();
    // Handles every queued event without waiting.
    void drain();

    // Reads a selection (an atom name such as "CLIPBOARD"). No owner: empty contents.
    SelectionContents read_selection(const char* selection);
    Window selection_owner(const char* selection);

    FrontContext frontmost();
    Window active_window();
    int32_t pid_of(Window w);
    std::string title_of(Window w);
    // Managed client windows of a process, in the window manager's order.
    std::vector<Window> windows_of(int32_t pid);
    // Asks the window manager to activate the window (as a pager would, with the server's time).
    void activate(Window w);

    Atom atom(const char* name);

private:
    explicit XReader(Display* dpy);
    std::optional<Converted> convert(Atom selection, Atom target, bool* timed_out);
    bool wait_event(const std::function<bool(const XEvent&)>& match, std::chrono::steady_clock::time_point deadline,
                    XEvent& out);
    void handle(const XEvent& ev);
    bool read_property(Window w, Atom property, bool remove, Atom& type, int& format, std::string& data);
    std::optional<Window> window_property(Window w, Atom property);
    std::optional<std::string> utf8_property(Window w, Atom property);
    Time server_time();

    Display* m_dpy;
    Window m_root;
    Window m_window;
    int m_fixes_event_base = -1;
    Atom m_clipboard;
    Atom m_transfer;
    int64_t m_changes = 0;
};

}  // namespace corvane::native_x11
