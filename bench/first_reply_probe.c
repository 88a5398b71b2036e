/* Preloaded into the app by bench/app_footprint (never linked into it): notes the CLOCK_MONOTONIC
 * time at which the shell first answers a message of the page, in the file named by
 * CORVANE_BENCH_FIRST_REPLY, then passes the call on to WebKit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

static void note_first_reply(void) {
    static int noted;
    if (noted) return;
    noted = 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* path = getenv("CORVANE_BENCH_FIRST_REPLY");
    FILE* file = path ? fopen(path, "w") : NULL;
    if (!file) return;
    fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fclose(file);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
    static void (*real)(WebKitScriptMessageReply*, JSCValue*);
    if (!real) real = (void (*)(WebKitScriptMessageReply*, JSCValue*))dlsym(RTLD_NEXT, __func__);
    note_first_reply();
    real(reply, value);
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
    static void (*real)(WebKitScriptMessageReply*, const char*);
    if (!real) real = (void (*)(WebKitScriptMessageReply*, const char*))dlsym(RTLD_NEXT, __func__);
    note_first_reply();
    real(reply, message);
}
