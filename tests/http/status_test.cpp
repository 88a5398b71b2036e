/*
 * Checks how status numbers turn into text for display. `status_text` joins the number with its
 * registered phrase, or with a placeholder when there is none, and `reason_phrase` gives the bare
 * phrase, empty for an unknown number.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

struct StatusCase {
    int status;
    const char* text;
};

class StatusTextTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTextTest, ShowsTheRegisteredPhrase) {
    EXPECT_EQ(status_text(GetParam().status), GetParam().text);
}

// The rows cover each class from 1xx to 5xx. A plausible number is not enough for a phrase: 420
// and 599 get the placeholder just as 0 and 999 do, and the number is still shown.
INSTANTIATE_TEST_SUITE_P(
    Registry, StatusTextTest,
    ::testing::Values(StatusCase{100, "100 Continue"}, StatusCase{103, "103 Early Hints"}, StatusCase{200, "200 OK"},
                      StatusCase{203, "203 Non-Authoritative Information"}, StatusCase{226, "226 IM Used"},
                      StatusCase{301, "301 Moved Permanently"}, StatusCase{308, "308 Permanent Redirect"},
                      StatusCase{401, "401 Unauthorized"}, StatusCase{404, "404 Not Found"},
                      // Names as RFC 9110 renamed them.
                      StatusCase{413, "413 Content Too Large"}, StatusCase{422, "422 Unprocessable Content"},
                      StatusCase{429, "429 Too Many Requests"}, StatusCase{451, "451 Unavailable For Legal Reasons"},
                      StatusCase{500, "500 Internal Server Error"}, StatusCase{511, "511 Network Authentication Required"},
                      // Numbers the registry leaves without a phrase.
                      StatusCase{306, "306 <unknown status code>"}, StatusCase{418, "418 <unknown status code>"},
                      StatusCase{420, "420 <unknown status code>"}, StatusCase{509, "509 <unknown status code>"},
                      StatusCase{599, "599 <unknown status code>"}, StatusCase{999, "999 <unknown status code>"},
                      StatusCase{0, "0 <unknown status code>"}));

TEST(StatusPhraseTest, UnknownNumbersHaveNoPhrase) {
    // 299 lies in the success class, yet it does not borrow the phrase of 200. A negative number
    // is looked up like any other and finds nothing.
    EXPECT_TRUE(reason_phrase(299).empty());
    EXPECT_TRUE(reason_phrase(-1).empty());
    EXPECT_EQ(reason_phrase(205), "Reset Content");
}

}  // namespace
}  // namespace corvane::http
