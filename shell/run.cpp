#include "run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unistd.h>

#include "app/lifetime.h"
#include "app_config.h"
#include "assets.h"
#include "cloud/cloud.h"
#include "corvane_native.h"
#include "gtk_shell.h"
#include "hand_over.h"
#include "platform/native_table.h"
#include "secret_store.h"
#include "single_instance.h"

namespace corvane::shell {

namespace {

constexpr size_t k_context_stack = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& line, int status) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

AppContext build_context() {
    AppContext context;
    context.languages = system_languages([](const char* name) { return std::getenv(name); });
    const EmbeddedAsset* start = find_asset("/index.html");
    if (!start) throw std::runtime_error("the asset table has no start page");
    auto page = decompress(*start);
    if (!page) throw std::runtime_error(page.error_text());
    context.start_page = page.release_value();
    return context;
}

struct ContextJob {
    std::unique_ptr<AppContext> context;
    std::string failure;
};

void* context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = std::make_unique<AppContext>(build_context());
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack);
    ContextJob job;
    pthread_t thread;
    int error = pthread_create(&thread, &attr, &context_thread, &job);
    pthread_attr_destroy(&attr);
    if (error != 0)
        fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error), 101);
    pthread_setname_np(thread, "corvane-context");
    pthread_join(thread, nullptr);
    if (!job.context)
        fail("creating the generated application context failed abnormally: " + job.failure, 101);
    return std::move(*job.context);
}

std::string current_dir() {
    std::string dir(4096, '\0');
    if (!::getcwd(dir.data(), dir.size())) return {};
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

}  // namespace

void run(int argc, char** argv) {
    g_set_prgname("corvane");
    g_set_application_name(std::string(config::k_product_name).c_str());

    // Services in their order: no self-updater yet; the window-event hook and the URL schemes
    // (the .desktop file, the launch arguments) live in GtkShell; file dialogs and the opener are
    // GtkShell services; the single-instance guard is taken while building; shortcuts and the
    // tray are registered by the setup step; commands arrive through the page bridge.
    bool test_stdin = false;
    AppOptions app_options;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
#ifdef CORVANE_TEST_HOOKS
        if (arg == "--test-stdin") {
            test_stdin = true;
            continue;
        }
        // The directory holding agent-runtime/index.js, as corvane-headless takes it.
        if (arg == "--resource-dir" && i + 1 < argc) {
            app_options.resource_dir = argv[++i];
            continue;
        }
        if (arg.rfind("--resource-dir=", 0) == 0) {
            app_options.resource_dir = arg.substr(std::string("--resource-dir=").size());
            continue;
        }
#endif
        args.push_back(arg);
    }

    // The app runs on X11 only (through XWayland on a Wayland session).
    ::setenv("GDK_BACKEND", "x11", 1);
    gdk_set_allowed_backends("x11");
    auto no_display = [] {
        const char* display = std::getenv("DISPLAY");
        fail(std::string("error while building Corvane: cannot open display: ") + (display ? display : ""), 101);
    };

    // A selection hand-over belongs to this moment: read the frontmost window and the selection
    // before anything else can take the focus.
    std::optional<std::string> request;
    if (HandOverArgs hand_over = hand_over_args(args); hand_over.any()) {
        request = read_hand_over(hand_over);
        if (!request) no_display();
    }

#ifdef CORVANE_TEST_HOOKS
    // Test builds may talk to a loopback stand-in for the vendor's service.
    if (const char* cloud_url = std::getenv("CORVANE_TEST_CLOUD_URL"); cloud_url && *cloud_url)
        cloud::set_api_base_url_for_test(cloud_url);
#endif
    AppContext context = build_context_on_thread();

    // Building the application: the display, then the single-instance guard, which hands a later
    // launch to the running process before any window exists.
    if (!gtk_init_check(&argc, &argv)) no_display();
    auto dir = instance_dir(std::getenv("XDG_RUNTIME_DIR"));
    if (!dir) fail("error while building Corvane: " + dir.error_text(), 101);
    std::vector<std::string> full_args{argv[0]};
    full_args.insert(full_args.end(), args.begin(), args.end());
    HandOffAnswer answer;
    auto guard = SingleInstance::acquire_or_hand_off(*dir, Launch{full_args, current_dir(), request}, &answer);
    if (!guard) fail("error while building Corvane: " + guard.error_text(), 101);
    if (!*guard) {
        if (!answer.ok) report_refusal(answer.text);
        std::fflush(stdout);
        ::_exit(answer.ok ? 0 : 1);
    }
    // The desktop's clipboard, window and selection module; it watches the clipboard through a
    // connection of its own.
    if (!cv_native_start()) fail("error while building Corvane: the X server does not report clipboard changes", 101);

    ShellOptions options;
    options.opened_urls = scheme_urls(args);
    options.languages = context.languages;
    options.test_stdin = test_stdin;
    // Both live until the process ends; the normal end never tears them down.
    auto* shell = new GtkShell(std::move(options));
    auto* app = new App(*shell, std::move(app_options));
    // Keys, tokens and the undo key live in the desktop's keyring, in place before setup reads any.
    app->set_credentials(native::make_secret_credential_store());
    shell->set_app(app);
    shell->install_quit_handlers();
    SingleInstance* instance = guard->release();
    instance->listen([shell](Launch launch) { return shell->deliver_launch(std::move(launch)); });

    struct Start {
        App* app;
        std::optional<std::string> request;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* start = static_cast<Start*>(data);
            App* app = start->app;
            auto* shell = static_cast<GtkShell*>(&app->shell());
            if (auto window = shell->create_window(); !window) fail(setup_failure_line(window.error_text()), 101);
            // The native module is plugged in before setup installs its Services provider.
            static const cv_native_table x11 = {cv_capture_clipboard_json, cv_free_string, cv_write_clipboard,
                                                cv_apply_selection,        cv_replace_file, cv_install_services_provider};
            corvane_set_native_table(&x11);
            if (auto setup = setup_application(*app); !setup) fail(setup_failure_line(setup.error_text()), 101);
            // The hand-over this process was started with, now that the provider is installed.
            if (start->request) {
                HandOffAnswer answer = handle_hand_over(*app, *start->request);
                if (!answer.ok) report_refusal(answer.text);
            }
#ifdef CORVANE_TEST_HOOKS
            if (shell->test_stdin()) shell->start_test_stdin();
#endif
            return G_SOURCE_REMOVE;
        },
        new Start{app, std::move(request)}, +[](gpointer data) { delete static_cast<Start*>(data); });
    gtk_main();
    shell->exit(0);
}

}  // namespace corvane::shell
