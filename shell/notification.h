#pragma once
// Desktop notifications (org.freedesktop.Notifications Notify on the session bus), from the
// application "Corvane" with its icon. A desktop without a notification service shows nothing;
// that is not an error anyone is told about.
// Threads: any thread; with `wait` false the call returns at once and its answer is dropped.
#include <string>

namespace corvane::shell {

// `wait`: whether to wait (bounded) until the service took it, as a process about to exit must.
void show_notification(const std::string& summary, const std::string& body, bool wait);

}  // namespace corvane::shell
