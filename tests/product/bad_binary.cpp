// A program that carries test code, for the product check's own test. The definition chosen at build
// time says what it carries: a `_for_test` function (BAD_SYMBOL), a harness operation's name
// (BAD_HARNESS) or the agent runtime's scenario marker (BAD_SCENARIO).
#include <cstdio>

#if defined(BAD_SYMBOL)
namespace corvane::cloud {
void set_clock_for_test(int value) { std::printf("%d\n", value); }
}  // namespace corvane::cloud
int main(int argc, char**) {
    corvane::cloud::set_clock_for_test(argc);
    return 0;
}
#elif defined(BAD_HARNESS) || defined(BAD_SCENARIO)
#if defined(BAD_HARNESS)
const char* volatile k_text = "set_task";
#else
const char* volatile k_text = "#corvane-agent-scenario";
#endif
int main() {
    std::puts(k_text);
    return 0;
}
#endif
