#pragma once

namespace corvane::headless {

// Plugs the driver's native module into the core: the built-in stand-in (platform/fake_native.h),
// or the real X11 module for --native=x11.
void install_native_module(bool x11);

}  // namespace corvane::headless
