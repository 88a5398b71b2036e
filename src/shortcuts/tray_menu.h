#pragma once
// The tray menu as the core hands it to the desktop shell: items top to bottom.
#include <string>
#include <vector>

namespace corvane::shortcuts {

struct TrayMenuItem {
    std::string id;     // empty for a separator
    std::string label;  // empty for a separator
    bool separator() const { return id.empty(); }
    bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

}  // namespace corvane::shortcuts
