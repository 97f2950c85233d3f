// Linked into every test binary: a test that crashes (an abort, a bad access) prints the stack of the
// thread that took the signal before the process dies, with the test program's own frames named by
// addr2line from its line tables, so that a crash in a loaded run says where it was; and removes the
// process's scratch folder.
#include <csignal>
#include <cstdint>
#include <execinfo.h>
#include <initializer_list>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/scratch.h"

namespace {

constexpr int kMaxFrames = 48;
char gProgram[4096];
uintptr_t gBase = 0, gFirst = UINTPTR_MAX, gEnd = 0;  // where the program itself is loaded

int findProgram(dl_phdr_info* info, size_t, void*) {
    // The first object listed is the program.
    gBase = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = gBase + segment.p_vaddr, end = start + segment.p_memsz;
        if (start < gFirst) gFirst = start;
        if (end > gEnd) gEnd = end;
    }
    return 1;
}

void writeText(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    (void)!::write(STDERR_FILENO, text, length);
}

// addr2line on the program's frames, from a child: fork and exec are safe in a signal handler.
void nameOwnFrames(void* const* frames, int count) {
    static char offsets[kMaxFrames][20];
    static char* arguments[kMaxFrames + 8];
    int used = 0;
    arguments[used++] = const_cast<char*>("addr2line");
    arguments[used++] = const_cast<char*>("-f");
    arguments[used++] = const_cast<char*>("-C");
    arguments[used++] = const_cast<char*>("-p");
    arguments[used++] = const_cast<char*>("-e");
    arguments[used++] = gProgram;
    for (int i = 0; i < count; ++i) {
        uintptr_t at = reinterpret_cast<uintptr_t>(frames[i]);
        if (at < gFirst || at >= gEnd) continue;
        at = at - gBase - (i > 0 ? 1 : 0);  // a return address points past its call
        char* text = offsets[i];
        int digits = 0;
        for (uintptr_t rest = at; rest != 0 || digits == 0; rest >>= 4) ++digits;
        text[0] = '0';
        text[1] = 'x';
        for (int d = digits - 1; d >= 0; --d, at >>= 4) text[2 + d] = "0123456789abcdef"[at & 15];
        text[2 + digits] = '\0';
        arguments[used++] = text;
    }
    arguments[used] = nullptr;
    if (used == 6 || gProgram[0] == '\0') return;
    writeText("*** the program's own frames:\n");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execvp("addr2line", arguments);
        ::_exit(127);
    }
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

void printStackAndDie(int signal) {
    writeText("\n*** fatal signal; the stack of the thread that took it:\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    nameOwnFrames(frames, count);
    tovtest::removeScratchFromSignal();
    // SA_RESETHAND put the default back: the signal ends the process as it would have.
    ::raise(signal);
}

struct Install {
    Install() {
        void* warm[1];
        ::backtrace(warm, 1);  // loads the unwinder now, not in the handler
        const ssize_t length = ::readlink("/proc/self/exe", gProgram, sizeof gProgram - 1);
        gProgram[length > 0 ? length : 0] = '\0';
        ::dl_iterate_phdr(findProgram, nullptr);
        for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
            struct sigaction current {};
            // A sanitizer's own handler stays: its report says more.
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = printStackAndDie;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(signal, &action, nullptr);
        }
    }
} gInstall;

}  // namespace
