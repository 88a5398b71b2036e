// Reading the watcher's IsStatusNotifierHostRegistered answer.
#include <gtest/gtest.h>

#include "tray_host.h"

using corvane::shell::host_registered_from_reply;

TEST(TrayHost, OnlyATrueBooleanIsARegisteredHost) {
    struct Case {
        const char* name;
        GVariant* reply;
        bool registered;
    };
    const Case cases[] = {
        {"true", g_variant_new("(v)", g_variant_new_boolean(TRUE)), true},
        {"false", g_variant_new("(v)", g_variant_new_boolean(FALSE)), false},
        {"not a boolean", g_variant_new("(v)", g_variant_new_int32(1)), false},
        {"not a variant", g_variant_new("(b)", TRUE), false},
        {"no reply", nullptr, false},
    };
    // `g_variant_new` returns a floating reference. Sinking it makes the loop an owner, so the
    // value lives through the check and the closing unref drops that ownership. The null row skips
    // both calls, since they need a real GVariant.
    for (const auto& c : cases) {
        if (c.reply) g_variant_ref_sink(c.reply);
        EXPECT_EQ(host_registered_from_reply(c.reply), c.registered) << c.name;
        if (c.reply) g_variant_unref(c.reply);
    }
}
