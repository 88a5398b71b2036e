// A program that carries test code, for the product check's own test. The definition chosen at build
// time says what it carries: a `_for_test` function (BAD_SYMBOL), a harness operation's name
// (BAD_HARNESS), the agent runtime's scenario marker (BAD_SCENARIO) or a shell hook that describes
// the title bar's menu, with the name of one of its answer's fields (BAD_SHELL_HOOK), or the options
// only the test build's programs take (BAD_OPTION).
#include <cstdio>

#if defined(BAD_SYMBOL)
namespace corvane::cloud {
void set_clock_for_test(int value) { std::printf("%d\n", value); }
}  // namespace corvane::cloud
int main(int argc, char**) {
    corvane::cloud::set_clock_for_test(argc);
    return 0;
}
#elif defined(BAD_SHELL_HOOK)
#include <string>
namespace corvane::shell {
std::string describe_gtk_menu(void* menu) { return menu ? "{\"menuOpen\":true}" : "{}"; }
}  // namespace corvane::shell
int main(int argc, char**) {
    std::puts(corvane::shell::describe_gtk_menu(argc > 1 ? &argc : nullptr).c_str());
    return 0;
}
#elif defined(BAD_HARNESS) || defined(BAD_SCENARIO) || defined(BAD_OPTION)
#if defined(BAD_HARNESS)
const char* volatile k_text = "set_task";
#elif defined(BAD_OPTION)
const char* volatile k_text = "usage: --test-stdin | --cloud-url ORIGIN";
#else
const char* volatile k_text = "#corvane-agent-scenario";
#endif
int main() {
    std::puts(k_text);
    return 0;
}
#endif
