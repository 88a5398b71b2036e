#pragma once
// The web view's data store and settings, shared by the app's window and the footprint
// benchmark's minimal window so that both are measured with the same WebKit configuration.
#include <webkit2/webkit2.h>

namespace corvane::shell {

// An ephemeral context (nothing the view keeps survives the process) for one local page: the
// document-viewer cache model keeps no memory cache or back/forward pages for later visits.
WebKitWebContext* new_web_context();

// Settings of the one view: no developer tools, no windows opened by script, no WebGL, and
// software rendering (the page draws no 3D; GL costs the web process tens of MiB).
WebKitSettings* new_web_settings();

}  // namespace corvane::shell
