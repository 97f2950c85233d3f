// Other processes as /proc shows them.
#include "platform/detail/processes.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fields of /proc/<pid>/stat past the name (which may hold spaces and parentheses), from the
// state (field 3) on; empty when there is no such process. Read without a stream: a process reaped
// between the open and the read fails the read (ESRCH), which a stream buffer read through its
// iterator threw, out of the library's calls.
std::string statFields(pid_t pid) {
    std::string text;
    const int file = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char chunk[512];
        for (ssize_t got; (got = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(got));
        close(file);
    }
    const size_t name = text.rfind(')');
    return name == std::string::npos ? std::string() : text.substr(name + 1);
}

std::string firstLine(const std::string& path, char end) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        for (int c = std::fgetc(file); c != EOF && c != end && text.size() < 256; c = std::fgetc(file)) {
            text.push_back(char(c));
        }
        std::fclose(file);
    }
    return text;
}

pal::detail::Fact sameNamespace(pid_t pid, const char* kind) {
    struct stat own {}, theirs {};
    const std::string suffix = std::string("/ns/") + kind;
    if (stat(("/proc/self" + suffix).c_str(), &own) != 0 ||
        stat(("/proc/" + std::to_string(pid) + suffix).c_str(), &theirs) != 0) {
        return pal::detail::Fact::Unknown;
    }
    return own.st_ino == theirs.st_ino && own.st_dev == theirs.st_dev ? pal::detail::Fact::Yes : pal::detail::Fact::No;
}

// Start times compare only as one time namespace shows them (a kernel without time namespaces has one).
bool sameTimeNamespace(pid_t pid) {
    if (access("/proc/self/ns/time", F_OK) != 0) return true;
    return sameNamespace(pid, "time") == pal::detail::Fact::Yes;
}

}  // namespace

namespace pal::detail {

uint64_t processStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    std::istringstream fields(statFields(pid));
    std::string field;
    for (int at = 3; at < 22 && fields >> field; ++at) {
    }
    uint64_t start = 0;
    fields >> start;
    return start;
}

bool processEnding(pid_t pid) {
    if (pid <= 0) return true;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    if (!status) return true;
    const unsigned long long killBit = 1ull << (SIGKILL - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos) return true;
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            if ((std::strtoull(line.c_str() + 7, nullptr, 16) & killBit) != 0) return true;
        }
    }
    const std::string text = statFields(pid);
    if (text.empty()) return true;
    // The state, five fields, the flags.
    std::istringstream fields(text);
    std::string state;
    long long skip = 0, flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr long long kExiting = 0x4;  // PF_EXITING
    return state == "Z" || state == "X" || (flags & kExiting) != 0;
}

std::string ownIdentity() {
    const pid_t self = getpid();
    return std::to_string(self) + " " + std::to_string(processStartTime(self));
}

Named identityState(const std::string& text, const char* name, pid_t* named) {
    if (named != nullptr) *named = 0;
    std::istringstream words(text);
    long long pid = 0;
    uint64_t start = 0;
    std::string rest;
    if (!(words >> pid >> start) || (words >> rest) || pid <= 0 || pid > INT32_MAX || start == 0) return Named::Nobody;
    if (named != nullptr) *named = pid_t(pid);
    // Its end looked at first, then whose the pid is: a pid taken again since is another process's,
    // told by its start where start times compare, else by its name.
    if (processEnding(pid_t(pid))) return Named::Ended;
    const bool same = sameTimeNamespace(pid_t(pid)) ? processStartTime(pid_t(pid)) == start : namedAs(pid_t(pid), name);
    // Ended between the looks: what was read is what has its pid now.
    return !same || processEnding(pid_t(pid)) ? Named::Ended : Named::Runs;
}

bool namedAs(pid_t pid, const char* name) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string argument = firstLine(folder + "/cmdline", '\0');
    argument = argument.substr(argument.rfind('/') + 1);
    return firstLine(folder + "/comm", '\n') == name || argument == name;
}

std::vector<pid_t> processesNamed(const char* name) {
    std::vector<std::pair<uint64_t, pid_t>> found;
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
            if (namedAs(pid, name) && !processEnding(pid)) found.emplace_back(processStartTime(pid), pid);
        }
        closedir(processes);
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> pids;
    for (const auto& [start, pid] : found) pids.push_back(pid);
    return pids;
}

Fact holdsOpen(pid_t pid, dev_t device, ino_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) return Fact::Unknown;
    Fact holds = Fact::No;
    while (dirent* entry = readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        struct stat status {};
        if (stat((folder + "/" + entry->d_name).c_str(), &status) == 0 && status.st_dev == device &&
            status.st_ino == inode) {
            holds = Fact::Yes;
            break;
        }
    }
    closedir(descriptors);
    return holds;
}

Fact inOwnPidNamespace(pid_t pid) { return sameNamespace(pid, "pid"); }

}  // namespace pal::detail
