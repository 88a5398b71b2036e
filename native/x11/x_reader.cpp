/*
 * Reads selections, describes the active window and counts clipboard owner changes over its own
 * Xlib connection. read_selection asks the owner for its TARGETS, and contents_from then picks
 * which of them to convert. Each conversion asks the owner to write to one property of a hidden
 * window, waits for the answer in wait_event and collects it with read_property. Events that a
 * wait does not want still go through handle, so clipboard changes are counted during a transfer
 * as well. The window and the transfer property are shared by all conversions, so they have to run
 * one at a time.
 */
#include "x_reader.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <mutex>
#include <set>

#include "lib/utf8.h"
#include "selection_text.h"

namespace corvane::native_x11 {

namespace {

using Clock = std::chrono::steady_clock;
// How long one conversion may wait for the owner's next answer.
constexpr auto k_conversion_limit = std::chrono::milliseconds(2000);

// Errors on the module's own connections (a window that vanished between two requests) are
// expected and ignored; errors on any other connection go to the handler that was there before.
std::mutex g_handler_mutex;
// Displays opened by XReader::open and not yet released. Membership is what makes on_x_error
// swallow an error.
std::set<Display*> g_own_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

// The Xlib error handler is one per process, so this one sees errors from GTK's connection too and
// has to pass them on. The lock covers only the lookup, and the earlier handler runs without it.
int on_x_error(Display* dpy, XErrorEvent* error) {
    {
        std::lock_guard lock(g_handler_mutex);
        if (g_own_displays.count(dpy)) return 0;
    }
    return g_previous_handler ? g_previous_handler(dpy, error) : 0;
}

void adopt_display(Display* dpy) {
    std::lock_guard lock(g_handler_mutex);
    g_own_displays.insert(dpy);
    // Installed once. A second XSetErrorHandler call would return on_x_error itself as the
    // previous handler, and forwarding would then recurse without end.
    if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_handler_installed = true;
    }
}

void release_display(Display* dpy) {
    std::lock_guard lock(g_handler_mutex);
    g_own_displays.erase(dpy);
}

// In order of preference. STRING comes last because Latin-1 cannot hold most characters.
const char* const k_text_targets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};

}  // namespace

// Stops at the first target that gives a usable result. A file list with no local paths, such as
// one with only remote URLs, counts as no result, and the search moves on to text. If nothing
// answers, both fields stay empty.
SelectionContents contents_from(const Convert& convert, const std::vector<std::string>* offered) {
    auto is_offered = [&](const char* target) {
        if (!offered) return true;
        for (const auto& t : *offered)
            if (t == target) return true;
        return false;
    };
    SelectionContents contents;
    if (is_offered("x-special/gnome-copied-files")) {
        if (auto got = convert("x-special/gnome-copied-files")) {
            contents.file_paths = paths_from_gnome_copied_files(got->data);
            if (!contents.file_paths.empty()) return contents;
        }
    }
    if (is_offered("text/uri-list")) {
        if (auto got = convert("text/uri-list")) {
            contents.file_paths = paths_from_uri_list(got->data);
            if (!contents.file_paths.empty()) return contents;
        }
    }
    for (const char* target : k_text_targets) {
        if (!is_offered(target)) continue;
        auto got = convert(target);
        if (!got) continue;
        // Latin-1 applies only if the owner also labels its answer STRING; an answer of another
        // type to the same request is treated as UTF-8.
        bool latin1 = std::string_view(target) == "STRING" && got->type == "STRING";
        contents.text = latin1 ? latin1_to_utf8(got->data) : utf8::lossy(got->data);
        // The first text answer ends the search even when it is empty, so text can be set to "" as
        // well as left unset.
        return contents;
    }
    return contents;
}

std::unique_ptr<XReader> XReader::open(const char* display_name) {
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) return nullptr;
    // Registered before the constructor sends its first requests, so that errors from those are
    // already recognised as ours.
    adopt_display(dpy);
    return std::unique_ptr<XReader>(new XReader(dpy));
}

// The window is never mapped. It exists to receive converted data, and PropertyChangeMask is
// needed because both INCR chunks and server_time are announced by PropertyNotify events on it.
XReader::XReader(Display* dpy) : m_dpy(dpy) {
    m_root = DefaultRootWindow(dpy);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    m_window = XCreateWindow(dpy, m_root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
    m_clipboard = atom("CLIPBOARD");
    m_transfer = atom("CORVANE_TRANSFER");
}

XReader::~XReader() {
    XDestroyWindow(m_dpy, m_window);
    XCloseDisplay(m_dpy);
    // Comes after XCloseDisplay, which still processes outstanding errors; released earlier, those
    // would go to the previous handler.
    release_display(m_dpy);
}

Atom XReader::atom(const char* name) { return XInternAtom(m_dpy, name, False); }

// Without XFixes the event base stays at -1, handle counts nothing and sequence keeps returning
// the same number.
bool XReader::watch_clipboard() {
    int error_base = 0;
    if (!XFixesQueryExtension(m_dpy, &m_fixes_event_base, &error_base)) {
        m_fixes_event_base = -1;
        return false;
    }
    int major = 1, minor = 0;
    // XFixes expects the client to announce its version before it uses other requests.
    XFixesQueryVersion(m_dpy, &major, &minor);
    // The three masks cover a new owner, a destroyed owner window and an owner that disconnected,
    // so losing the clipboard's content counts as a change too.
    XFixesSelectSelectionInput(m_dpy, m_root, m_clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Once this round trip returns the server has the subscription, so owner changes from here on
    // are reported.
    XSync(m_dpy, False);
    return true;
}

void XReader::handle(const XEvent& ev) {
    // Extension events are numbered from a base the server assigns, so the type can only be
    // compared once the base is known.
    if (m_fixes_event_base >= 0 && ev.type == m_fixes_event_base + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
        if (notify.selection == m_clipboard) ++m_changes;
    }
}

void XReader::drain() {
    // XPending reads what has arrived without blocking, and XNextEvent is called only when an
    // event is queued, since it would otherwise wait.
    while (XPending(m_dpy) > 0) {
        XEvent ev;
        XNextEvent(m_dpy, &ev);
        handle(ev);
    }
}

int64_t XReader::sequence() {
    // The server answers requests in order, so when this returns, events caused by earlier
    // requests are in the local queue. False keeps them there for drain to count.
    XSync(m_dpy, False);
    drain();
    return m_changes;
}

// Returns the first event that match accepts, or false at the deadline. The deadline is a fixed
// point in time, so a stream of unrelated events does not prolong the wait.
bool XReader::wait_event(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent& out) {
    for (;;) {
        // The queue has to be emptied before poll: Xlib may already have read events off the
        // socket, and poll would then sleep although they are waiting.
        while (XPending(m_dpy) > 0) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (match(ev)) {
                out = ev;
                return true;
            }
            handle(ev);
        }
        // Truncated to whole milliseconds, so less than 1 ms left counts as expired. The value is
        // computed anew on each pass, which also covers a poll cut short by a signal.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{ConnectionNumber(m_dpy), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left));
    }
}

// Collects a whole property, piece by piece, in Xlib's in-memory layout. Format 32 items are
// therefore stored as longs, 8 bytes each on 64-bit Linux, and callers must step through the data
// by sizeof(long). Returns false if the property or the window does not exist.
bool XReader::read_property(Window w, Atom property, bool remove, Atom& type, int& format, std::string& data) {
    data.clear();
    type = None;
    format = 0;
    long offset = 0;
    for (;;) {
        Atom t = None;
        int f = 0;
        unsigned long items = 0, after = 0;
        unsigned char* bytes = nullptr;
        // Offset and length count 4-byte units, so one request fetches at most 4 MiB.
        if (XGetWindowProperty(m_dpy, w, property, offset, 1L << 20, False, AnyPropertyType, &t, &f, &items, &after,
                               &bytes) != Success) {
            return false;
        }
        if (t == None) {
            if (bytes) XFree(bytes);
            return false;
        }
        size_t unit = f == 8 ? 1 : f == 16 ? sizeof(short) : sizeof(long);
        if (bytes && items) data.append(reinterpret_cast<const char*>(bytes), items * unit);
        if (bytes) XFree(bytes);
        type = t;
        format = f;
        // Advances by the size on the wire, not in memory: 1048576 items of format 32 move the
        // offset by 1048576 units, though they added 8 MiB to data on a 64-bit system.
        offset += static_cast<long>(items * static_cast<unsigned long>(f / 8) / 4);
        if (after == 0) break;
    }
    // Deleted only after the last piece is read. During an INCR transfer the deletion tells the
    // owner to write its next chunk.
    if (remove) XDeleteProperty(m_dpy, w, property);
    return true;
}

// Performs one conversion from start to end. Nullopt covers both a refusal and a silent owner;
// timed_out, if given, is true only for the latter, so that callers can stop asking.
std::optional<Converted> XReader::convert(Atom selection, Atom target, bool* timed_out) {
    if (timed_out) *timed_out = false;
    drain();
    // Clears what an earlier, abandoned conversion may have left, so it cannot be taken for this
    // answer.
    XDeleteProperty(m_dpy, m_window, m_transfer);
    XConvertSelection(m_dpy, selection, target, m_transfer, m_window, CurrentTime);
    XFlush(m_dpy);
    XEvent ev;
    bool got = wait_event(
        [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == m_window && e.xselection.selection == selection;
        },
        Clock::now() + k_conversion_limit, ev);
    if (!got) {
        if (timed_out) *timed_out = true;
        return std::nullopt;
    }
    // The owner reports with None that it cannot supply this target.
    if (ev.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    std::string data;
    if (!read_property(m_window, m_transfer, true, type, format, data)) return std::nullopt;
    // An INCR property holds only a size hint. Reading it with remove set has already deleted it,
    // which is the owner's signal to begin.
    if (type == atom("INCR")) {
        // The owner sends chunks, each after we delete the previous one; an empty chunk ends it.
        data.clear();
        XFlush(m_dpy);
        for (;;) {
            XEvent pe;
            bool more = wait_event(
                [&](const XEvent& e) {
                    // Our own deletions raise PropertyNotify as well, with state PropertyDelete;
                    // only a new value means that a chunk is ready. Each chunk gets a fresh time
                    // limit, so a long transfer may take more than 2 seconds in total.
                    return e.type == PropertyNotify && e.xproperty.window == m_window &&
                           e.xproperty.atom == m_transfer && e.xproperty.state == PropertyNewValue;
                },
                Clock::now() + k_conversion_limit, pe);
            if (!more) {
                if (timed_out) *timed_out = true;
                return std::nullopt;
            }
            std::string chunk;
            Atom chunk_type = None;
            if (!read_property(m_window, m_transfer, true, chunk_type, format, chunk)) return std::nullopt;
            XFlush(m_dpy);
            if (chunk.empty()) break;
            // The first reply's type was INCR, so the real type is taken from the chunks. The
            // empty one leaves the loop before it can replace it.
            type = chunk_type;
            data += chunk;
        }
    }
    Converted out;
    out.data = std::move(data);
    char* name = type != None ? XGetAtomName(m_dpy, type) : nullptr;
    if (name) {
        out.type = name;
        XFree(name);
    }
    return out;
}

Window XReader::selection_owner(const char* selection) { return XGetSelectionOwner(m_dpy, atom(selection)); }

// Learns the offered targets first so that contents_from asks only for those. If the owner refuses
// TARGETS, offered stays unset and every known target is tried.
SelectionContents XReader::read_selection(const char* selection_name) {
    Atom selection = atom(selection_name);
    if (XGetSelectionOwner(m_dpy, selection) == None) return {};
    bool timed_out = false;
    std::optional<std::vector<std::string>> offered;
    if (auto targets = convert(selection, atom("TARGETS"), &timed_out); targets && targets->type == "ATOM") {
        std::vector<std::string> names;
        // Atoms arrive as longs, so 24 bytes are 3 atoms on a 64-bit system.
        size_t count = targets->data.size() / sizeof(long);
        const auto* atoms = reinterpret_cast<const long*>(targets->data.data());
        for (size_t i = 0; i < count; ++i) {
            if (atoms[i] == None) continue;
            char* name = XGetAtomName(m_dpy, static_cast<Atom>(atoms[i]));
            if (name) {
                names.emplace_back(name);
                XFree(name);
            }
        }
        offered = std::move(names);
    }
    if (timed_out) return {};
    Convert conv = [&](const char* target) -> std::optional<Converted> {
        bool late = false;
        auto got = convert(selection, atom(target), &late);
        if (late) timed_out = true;
        return got;
    };
    // Once one conversion timed out the owner is not answering; ask it nothing more.
    Convert guarded = [&](const char* target) -> std::optional<Converted> {
        if (timed_out) return std::nullopt;
        return conv(target);
    };
    return contents_from(guarded, offered ? &*offered : nullptr);
}

// Returns the first item of a format 32 property. pid_of uses it for a plain number too, as both
// have the same layout.
std::optional<Window> XReader::window_property(Window w, Atom property) {
    Atom type = None;
    int format = 0;
    std::string data;
    if (!read_property(w, property, false, type, format, data)) return std::nullopt;
    if (format != 32 || data.size() < sizeof(long)) return std::nullopt;
    return static_cast<Window>(*reinterpret_cast<const unsigned long*>(data.data()));
}

std::optional<std::string> XReader::utf8_property(Window w, Atom property) {
    Atom type = None;
    int format = 0;
    std::string data;
    if (!read_property(w, property, false, type, format, data) || format != 8) return std::nullopt;
    return utf8::lossy(data);
}

Window XReader::active_window() {
    return window_property(m_root, atom("_NET_ACTIVE_WINDOW")).value_or(None);
}

// 0 stands for unknown: no window, no property, or a value above 2147483647 that int32_t cannot
// hold.
int32_t XReader::pid_of(Window w) {
    if (w == None) return 0;
    auto pid = window_property(w, atom("_NET_WM_PID"));
    if (!pid || *pid > 0x7fffffffUL) return 0;
    return static_cast<int32_t>(*pid);
}

// Prefers _NET_WM_NAME, even when it is empty, and falls back to the older WM_NAME.
std::string XReader::title_of(Window w) {
    if (w == None) return {};
    if (auto title = utf8_property(w, atom("_NET_WM_NAME"))) return *title;
    XTextProperty prop{};
    std::string title;
    if (XGetWMName(m_dpy, w, &prop) && prop.value) {
        char** list = nullptr;
        int count = 0;
        // Negative results are errors, while a positive one counts characters that could not be
        // converted, so >= accepts a partly converted title.
        if (Xutf8TextPropertyToTextList(m_dpy, &prop, &list, &count) >= Success && list && count > 0) {
            title = utf8::lossy(list[0]);
        } else if (prop.encoding == XA_STRING) {
            title = latin1_to_utf8(std::string_view(reinterpret_cast<char*>(prop.value), prop.nitems));
        }
        if (list) XFreeStringList(list);
    }
    if (prop.value) XFree(prop.value);
    return title;
}

// With no active window the context keeps its defaults. An absent or empty GTK application id
// falls back to the window's class name.
FrontContext XReader::frontmost() {
    FrontContext context;
    Window w = active_window();
    if (w == None) return context;
    context.process_id = pid_of(w);
    if (auto id = utf8_property(w, atom("_GTK_APPLICATION_ID")); id && !id->empty()) {
        context.application_id = *id;
    } else {
        XClassHint hint{};
        if (XGetClassHint(m_dpy, w, &hint)) {
            if (hint.res_class) context.application_id = utf8::lossy(hint.res_class);
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    }
    context.window_title = title_of(w);
    return context;
}

std::vector<Window> XReader::windows_of(int32_t pid) {
    std::vector<Window> out;
    Atom type = None;
    int format = 0;
    std::string data;
    // A pid of 0 must be rejected here, because pid_of returns 0 for windows without a known
    // process and they would all match.
    if (pid <= 0 || !read_property(m_root, atom("_NET_CLIENT_LIST"), false, type, format, data) || format != 32)
        return out;
    size_t count = data.size() / sizeof(unsigned long);
    const auto* windows = reinterpret_cast<const unsigned long*>(data.data());
    for (size_t i = 0; i < count; ++i) {
        if (pid_of(windows[i]) == pid) out.push_back(windows[i]);
    }
    return out;
}

// Gives CurrentTime if no answer arrives within the conversion limit.
Time XReader::server_time() {
    // A zero-length append to our own window answers with a PropertyNotify carrying the time.
    drain();
    Atom stamp = atom("CORVANE_TIMESTAMP");
    // Appending nothing leaves the value as it is, yet the server still reports it as a change.
    XChangeProperty(m_dpy, m_window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(m_dpy);
    XEvent ev;
    bool got = wait_event(
        [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == m_window && e.xproperty.atom == stamp;
        },
        Clock::now() + k_conversion_limit, ev);
    return got ? ev.xproperty.time : CurrentTime;
}

// Only sends the request; whether the window is activated is up to the window manager, and no
// answer is awaited.
void XReader::activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, which focus-stealing prevention lets through
    ev.xclient.data.l[1] = static_cast<long>(server_time());
    ev.xclient.data.l[2] = 0;
    // Sent to the root window with the substructure masks, which is where a window manager listens
    // for such messages.
    XSendEvent(m_dpy, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(m_dpy);
}

}  // namespace corvane::native_x11
