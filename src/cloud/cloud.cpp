/*
 * Keeps the service's origin in one process-wide string and derives the credits page from it.
 * Readers receive a copy made under the mutex, so a test can replace the origin while other
 * threads use theirs.
 */
#include "cloud/cloud.h"

#include <mutex>

#include "corvane/build_info.h"

namespace corvane::cloud {

namespace {
std::mutex g_mutex;
// Call this with g_mutex held, because the reference it returns gives direct access to the shared
// string.
std::string& base_url() {
    static std::string value = build_info::k_cloud_url;
    return value;
}
}  // namespace

std::string api_base_url() {
    std::lock_guard lock(g_mutex);
    return base_url();
}

#ifdef CORVANE_TEST_HOOKS
void set_api_base_url_for_test(std::string origin) {
    std::lock_guard lock(g_mutex);
    base_url() = std::move(origin);
}
#endif

std::string account_credits_url() { return api_base_url() + "/settings/credits"; }

}  // namespace corvane::cloud
