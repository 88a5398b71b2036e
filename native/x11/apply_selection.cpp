// Verified replacement of the selected text in another application, through AT-SPI.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_native.h"
#include "lib/utf8.h"
#include "module.h"
#include "selection_text.h"

namespace corvane::native_x11 {
namespace {

// How many accessibles a search for the focused element visits at most.
constexpr int k_search_limit = 20000;

template <typename T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* object) : p(object) {}
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p) g_object_unref(p);
        p = nullptr;
    }
    explicit operator bool() const { return p != nullptr; }
};

// Accessibility is on when the session's accessibility bus answers IsEnabled true and libatspi
// reaches that bus.
bool accessibility_on() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    if (!enabled) return false;
    static bool initialised = false;
    if (!initialised) {
        if (atspi_init() > 1) return false;
        // Never let an unresponsive application hold the main thread for long.
        atspi_set_timeout(2000, 15000);
        initialised = true;
    }
    return atspi_get_a11y_bus() != nullptr;
}

std::vector<Ref<AtspiAccessible>> applications_of(int32_t pid) {
    std::vector<Ref<AtspiAccessible>> apps;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return apps;
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(desktop.p, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, &error));
        g_clear_error(&error);
        if (!app) continue;
        guint app_pid = atspi_accessible_get_process_id(app.p, &error);
        g_clear_error(&error);
        if (static_cast<int32_t>(app_pid) != pid) continue;
        // States change under us: drop what libatspi remembers of this application. (A cache mask
        // of none would make its own event handlers call out while it dispatches, and hang.)
        atspi_accessible_clear_cache(app.p);
        apps.push_back(std::move(app));
    }
    return apps;
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) return false;
    bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

Ref<AtspiAccessible> focused_below(AtspiAccessible* root, int& budget) {
    if (budget-- <= 0) return {};
    if (has_state(root, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(root)));
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(root, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count && budget > 0; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(root, i, &error));
        g_clear_error(&error);
        if (!child) continue;
        if (auto found = focused_below(child.p, budget)) return found;
    }
    return {};
}

// The focused element inside the application's active window.
Ref<AtspiAccessible> focused_element(const std::vector<Ref<AtspiAccessible>>& apps) {
    int budget = k_search_limit;
    for (const auto& app : apps) {
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(app.p, &error);
        g_clear_error(&error);
        for (gint i = 0; i < count; ++i) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.p, i, &error));
            g_clear_error(&error);
            if (!window || !has_state(window.p, ATSPI_STATE_ACTIVE)) continue;
            if (auto found = focused_below(window.p, budget)) return found;
        }
    }
    return {};
}

std::optional<std::string> text_between(AtspiText* text, gint start, gint end) {
    GError* error = nullptr;
    gchar* got = atspi_text_get_text(text, start, end, &error);
    if (error || !got) {
        g_clear_error(&error);
        g_free(got);
        return std::nullopt;
    }
    std::string out(got);
    g_free(got);
    return out;
}

std::optional<std::string> whole_text(AtspiText* text) {
    GError* error = nullptr;
    gint count = atspi_text_get_character_count(text, &error);
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return text_between(text, 0, count);
}

struct Selection {
    gint start = 0;
    gint end = 0;
    std::string text;
};

std::optional<Selection> selection_of(AtspiText* text) {
    GError* error = nullptr;
    gint n = atspi_text_get_n_selections(text, &error);
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    if (n <= 0) return Selection{};
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (error || !range) {
        g_clear_error(&error);
        if (range) g_free(range);
        return std::nullopt;
    }
    Selection s;
    s.start = std::min(range->start_offset, range->end_offset);
    s.end = std::max(range->start_offset, range->end_offset);
    g_free(range);
    auto got = text_between(text, s.start, s.end);
    if (!got) return std::nullopt;
    s.text = std::move(*got);
    return s;
}

bool insert_at(AtspiEditableText* editable, gint position, const std::string& text) {
    GError* error = nullptr;
    // The length is in bytes, not characters.
    gboolean ok = atspi_editable_text_insert_text(editable, position, text.c_str(), static_cast<gint>(text.size()), &error);
    bool failed = error != nullptr;
    g_clear_error(&error);
    return ok && !failed;
}

bool delete_range(AtspiEditableText* editable, gint start, gint end) {
    GError* error = nullptr;
    gboolean ok = atspi_editable_text_delete_text(editable, start, end, &error);
    bool failed = error != nullptr;
    g_clear_error(&error);
    return ok && !failed;
}

// The field's text is `before + middle + after`, where the original text had `selected` as
// middle. Puts `selected` back as middle when the prefix and suffix are still there.
void restore(AtspiText* text, AtspiEditableText* editable, gint start, const std::string& before,
             const std::string& selected, const std::string& after, const std::optional<std::string>& current) {
    if (!current) return;
    const std::string& now = *current;
    if (now.size() < before.size() + after.size() || now.compare(0, before.size(), before) != 0 ||
        now.compare(now.size() - after.size(), after.size(), after) != 0) {
        return;  // The application changed more than the selection; touching it could make things worse.
    }
    std::string middle = now.substr(before.size(), now.size() - before.size() - after.size());
    if (middle == selected) return;
    gint middle_end = start + static_cast<gint>(utf8::count(middle));
    if (middle_end > start && !delete_range(editable, start, middle_end)) return;
    if (!selected.empty()) insert_at(editable, start, selected);
    (void)whole_text(text);
}

// Deletes the selection, inserts the replacement and reads the field back. On any failure after
// the delete, the original text is put back (and nothing of the replacement stays).
bool replace_verified(AtspiText* text, AtspiEditableText* editable, const Selection& selection,
                      const std::string& original, const std::string& replacement) {
    std::string before = utf8_head(original, selection.start);
    std::string rest = utf8_tail(original, selection.start);
    std::string selected = utf8_head(rest, selection.end - selection.start);
    std::string after = utf8_tail(rest, selection.end - selection.start);

    bool deleted = delete_range(editable, selection.start, selection.end);
    std::optional<std::string> now = whole_text(text);
    if (now && *now == original) return false;  // Nothing changed (a field that only says yes).
    if (!deleted || !now || *now != before + after) {
        restore(text, editable, selection.start, before, selected, after, now);
        return false;
    }
    bool inserted = insert_at(editable, selection.start, replacement);
    now = whole_text(text);
    if (inserted && now && canonically_equal(*now, before + replacement + after)) return true;
    restore(text, editable, selection.start, before, selected, after, now);
    return false;
}

}  // namespace
}  // namespace corvane::native_x11

using namespace corvane::native_x11;

extern "C" int32_t cv_apply_selection(int32_t process_id, const char* expected_text, const char* replacement,
                                      const char* expected_title, int64_t clipboard_sequence_expected) {
    // 1. Accessibility first, whatever the arguments.
    if (!accessibility_on()) return -1;
    // 2. Every text is needed.
    if (!expected_text || !replacement || !expected_title) return 0;
    // 3. The process, on the accessibility bus and with a window.
    XReader* x = reader();
    if (!x || process_id <= 0) return 0;
    std::vector<Ref<AtspiAccessible>> apps = applications_of(process_id);
    std::vector<Window> windows = x->windows_of(process_id);
    if (apps.empty() || windows.empty()) return 0;
    // 4. The clipboard is still the captured one.
    if (clipboard_sequence() != clipboard_sequence_expected) return 0;
    // 5. Bring the source window forward and give it time to take the focus.
    std::string title = expected_title;
    Window target = windows.front();
    if (!title.empty()) {
        for (Window w : windows) {
            if (canonically_equal(x->title_of(w), title)) {
                target = w;
                break;
            }
        }
    }
    x->activate(target);
    ::usleep(80000);
    // 6. The focused window is the expected one.
    if (!title.empty()) {
        Window active = x->active_window();
        if (active == None || x->pid_of(active) != process_id || !canonically_equal(x->title_of(active), title))
            return 0;
    }
    // 7. The focused element, with text.
    Ref<AtspiAccessible> element = focused_element(apps);
    if (!element) return 0;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.p));
    if (!text) return 0;
    // 8. Its selection is the captured text.
    std::optional<Selection> selection = selection_of(text.p);
    if (!selection || !canonically_equal(selection->text, expected_text)) return 0;
    std::optional<std::string> original = whole_text(text.p);
    if (!original || static_cast<long>(corvane::utf8::count(*original)) < selection->end) return 0;
    // 9. The clipboard has not moved meanwhile.
    if (clipboard_sequence() != clipboard_sequence_expected) return 0;
    // 10. The result goes on the clipboard whatever happens next.
    if (!own_clipboard_text(replacement)) return 0;
    // 11. Only an editable field is written to.
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element.p));
    if (!editable || !has_state(element.p, ATSPI_STATE_EDITABLE)) return 0;
    // 12. Replace and read back.
    return replace_verified(text.p, editable.p, *selection, *original, replacement) ? 1 : 0;
}
