// The system log under LD_PRELOAD: with TOV_SIM_SYSLOG naming a file, each message a program logs is
// added to it as a line ("<ident>: <message>"), where a test reads what the program said (a machine
// may have no log to read, and a test may not read the machine's). Without the variable, the real log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char* gIdent = "";

void keep(const char* file, const char* format, va_list arguments) {
    char message[1024];
    vsnprintf(message, sizeof(message), format, arguments);
    message[strcspn(message, "\n")] = '\0';
    char line[1200];
    const int length = snprintf(line, sizeof(line), "%s: %s\n", gIdent, message);
    if (length <= 0) return;
    const int out = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    // A line that failed is missing from the file, which the test then finds.
    const ssize_t written = write(out, line, size_t(length) < sizeof(line) ? size_t(length) : sizeof(line) - 1);
    (void)written;
    close(out);
}

void logLine(int priority, const char* format, va_list arguments) {
    if (const char* file = getenv("TOV_SIM_SYSLOG")) {
        keep(file, format, arguments);
        return;
    }
    using Real = void (*)(int, const char*, va_list);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "vsyslog"));
    if (real != nullptr) real(priority, format, arguments);
}

}  // namespace

extern "C" void openlog(const char* ident, int option, int facility) {
    gIdent = ident != nullptr ? ident : "";
    if (getenv("TOV_SIM_SYSLOG") != nullptr) return;
    using Real = void (*)(const char*, int, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openlog"));
    if (real != nullptr) real(ident, option, facility);
}

extern "C" void vsyslog(int priority, const char* format, va_list arguments) { logLine(priority, format, arguments); }

extern "C" void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logLine(priority, format, arguments);
    va_end(arguments);
}

// What a build with _FORTIFY_SOURCE calls in their place.
extern "C" void __vsyslog_chk(int priority, int, const char* format, va_list arguments) {
    logLine(priority, format, arguments);
}

extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logLine(priority, format, arguments);
    va_end(arguments);
}
