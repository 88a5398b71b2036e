// A minimal clipboard manager for the tests: it owns CLIPBOARD_MANAGER and, when an application
// asks it to SAVE_TARGETS before it exits, takes the clipboard's text (UTF8_STRING) from that
// application, becomes the clipboard's owner and serves the text from then on. It prints "ready"
// once it owns CLIPBOARD_MANAGER and runs until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

// The order matters, because main fills these by position. `property` names the property on this
// client's own window that receives the converted text.
struct Atoms {
    Atom clipboard, manager, save_targets, targets, utf8, text, property;
};

// Answers a request: with its property when the data is there, with None to refuse it.
void answer(Display* display, const XSelectionRequestEvent& request, bool granted) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = granted ? request.property : None;
    // Echoing the request's time lets the requestor tell which of its requests this answers.
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
}

// Asks the clipboard's owner for its text and waits for the answer.
bool fetch_text(Display* display, Window window, const Atoms& atoms, Time time, std::string& text) {
    // The conversion is asynchronous: the owner writes the text to `atoms.property` on `window`
    // and then sends the SelectionNotify awaited below.
    XConvertSelection(display, atoms.clipboard, atoms.utf8, atoms.property, window, time);
    XEvent event;
    for (;;) {
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.selection == atoms.clipboard) break;
    }
    // None means the owner refused, or that nobody owned the clipboard, in which case the X server
    // itself sends the event.
    if (event.xselection.property == None) return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 admits up to 64 MiB. True deletes the property
    // once it is read whole, leaving it clear for the next save.
    if (XGetWindowProperty(display, window, atoms.property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return false;
    // An owner that wants to send in pieces replies with type INCR instead, which is refused here
    // and leaves `text` as it was.
    bool ok = type == atoms.utf8 && format == 8;
    if (ok) text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return ok;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atoms atoms{XInternAtom(display, "CLIPBOARD", False),    XInternAtom(display, "CLIPBOARD_MANAGER", False),
                XInternAtom(display, "SAVE_TARGETS", False), XInternAtom(display, "TARGETS", False),
                XInternAtom(display, "UTF8_STRING", False),  XInternAtom(display, "TEXT", False),
                XInternAtom(display, "CORVANE_TEST_SAVED", False)};
    XSetSelectionOwner(display, atoms.manager, window, CurrentTime);
    // XSetSelectionOwner reports no result, so reading the owner back is how a failed claim is
    // noticed.
    if (XGetSelectionOwner(display, atoms.manager) != window) return 1;
    std::printf("ready\n");
    // Into a pipe stdout is block-buffered, and the loop below never returns, so without the flush
    // the reader would not see the line.
    std::fflush(stdout);

    std::string saved;
    bool holding = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        // Another client has taken the clipboard. The text stays in `saved`, but is no longer
        // served until the next successful save.
        if (event.type == SelectionClear && event.xselectionclear.selection == atoms.clipboard) {
            holding = false;
            continue;
        }
        if (event.type != SelectionRequest) continue;
        // This refers into `event`, which stays intact during the save because fetch_text reads
        // into an event of its own.
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == atoms.manager && request.target == atoms.save_targets) {
            if (!fetch_text(display, window, atoms, request.time, saved)) {
                answer(display, request, false);
                continue;
            }
            // Ownership is taken only after the fetch: with this window as owner, the conversion
            // request would come back to this very process.
            XSetSelectionOwner(display, atoms.clipboard, window, CurrentTime);
            holding = XGetSelectionOwner(display, atoms.clipboard) == window;
            // The reply to SAVE_TARGETS carries no data, just an empty property of type NULL.
            if (request.property != None)
                XChangeProperty(display, request.requestor, request.property, XInternAtom(display, "NULL", False), 32,
                                PropModeReplace, nullptr, 0);
            answer(display, request, true);
        } else if (request.selection == atoms.clipboard && holding && request.property != None) {
            if (request.target == atoms.targets) {
                // Xlib takes format 32 data as an array of longs, which is what Atom is. The 4
                // below must follow the number of entries.
                Atom offered[] = {atoms.targets, atoms.utf8, atoms.text, XA_STRING};
                XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(offered), 4);
                answer(display, request, true);
            } else if (request.target == atoms.utf8 || request.target == atoms.text || request.target == XA_STRING) {
                XChangeProperty(display, request.requestor, request.property, atoms.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(saved.data()), static_cast<int>(saved.size()));
                answer(display, request, true);
            } else {
                answer(display, request, false);
            }
        } else {
            // Requests that cannot be served, such as one for the clipboard while nothing is held,
            // are still answered, or the requestor would wait for a reply that never comes.
            answer(display, request, false);
        }
        XFlush(display);
    }
}
