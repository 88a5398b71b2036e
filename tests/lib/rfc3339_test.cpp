/*
 * Checks which timestamps the parser accepts and which fields it yields; a refused text yields no
 * value.
 */
#include <gtest/gtest.h>

#include "lib/rfc3339.h"

using namespace corvane;

TEST(Rfc3339, FieldsAndRefusals) {
    struct Case {
        const char* text;
        bool ok;
        // The fraction is compared as text, not as a number, so "120" keeps its last zero and
        // "0000000001" its leading ones. It is empty when the time has no fraction.
        const char* fraction;
        char sign;
        int offset_hours, offset_minutes;
    };
    // The accepted rows allow lowercase "t" and "z", a space between date and time, and a second
    // of 60. "Z" gives the same fields as "+00:00".
    const Case cases[] = {
        {"2030-01-02T03:04:05Z", true, "", '+', 0, 0},
        {"2030-01-02t03:04:05.120z", true, "120", '+', 0, 0},
        {"2030-01-02 03:04:05.0000000001-07:30", true, "0000000001", '-', 7, 30},
        {"2030-12-31T23:59:60+00:00", true, "", '+', 0, 0},
        {"2030-01-02T03:04:05", false, "", '+', 0, 0},  // no offset
        {"2030-01-02T03:04:05.Z", false, "", '+', 0, 0},  // empty fraction
        {"2030-13-02T03:04:05Z", false, "", '+', 0, 0},  // month
        {"2030-01-00T03:04:05Z", false, "", '+', 0, 0},  // day
        {"2030-01-02T24:04:05Z", false, "", '+', 0, 0},  // hour
        {"2030-01-02T03:04:05+24:00", false, "", '+', 0, 0},  // offset hours
        {"2030-01-02T03:04:05+01:60", false, "", '+', 0, 0},  // offset minutes
        {"2030-01-02T03:04:05+0100", false, "", '+', 0, 0},  // offset without colon
        {"2030-01-02T03:04:05Zx", false, "", '+', 0, 0},  // trailing text
        {"2030-1-02T03:04:05Z", false, "", '+', 0, 0},  // short field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = rfc3339::parse(c.text);
        // A mismatch has to stop the test here, as the checks below read through d.
        ASSERT_EQ(d.has_value(), c.ok);
        // A refused row has no fields to compare, so its last four columns are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(d->year, 2030);
        EXPECT_EQ(d->fraction, c.fraction);
        EXPECT_EQ(d->offset_sign, c.sign);
        EXPECT_EQ(d->offset_hours, c.offset_hours);
        EXPECT_EQ(d->offset_minutes, c.offset_minutes);
    }
}
