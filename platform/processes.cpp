// Other processes as /proc shows them.
#include "platform/detail/processes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A small file of /proc read whole, without a stream: a process reaped between the open and the read
// fails the read (ESRCH), which a stream buffer read through its iterator threw, out of the library's
// calls. Empty when there is no such file.
std::string readProcFile(const std::string& path, size_t most = 4096) {
    std::string text;
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return text;
    char chunk[512];
    for (ssize_t got; text.size() < most && (got = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(got));
    close(file);
    return text;
}

// A short /proc file read with one read of at most `most` bytes (comm, the first argument of cmdline):
// the kernel gives such a file whole at once.
std::string readProcOnce(const std::string& path, size_t most) {
    std::string text(most, '\0');
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    const ssize_t got = read(file, text.data(), most);
    close(file);
    text.resize(got > 0 ? size_t(got) : 0);
    return text;
}

// /proc/<pid>/stat: the name (which may hold spaces and parentheses) and the fields past it, from the
// state (field 3) on.
struct Stat {
    std::string name;
    std::string fields;
};

Stat readStat(pid_t pid) {
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return {text.substr(open + 1, close - open - 1), text.substr(close + 1)};
}

// The field numbered so (3: the state) of the fields past the name.
std::string statField(const std::string& fields, int number) {
    std::istringstream words(fields);
    std::string field;
    for (int at = 3; at <= number && words >> field; ++at) {
        if (at == number) return field;
    }
    return {};
}

uint64_t startOf(const std::string& fields) { return std::strtoull(statField(fields, 22).c_str(), nullptr, 10); }

// The last component of the first argument, as pidof reads it.
std::string firstArgument(pid_t pid) {
    std::string argument = readProcOnce("/proc/" + std::to_string(pid) + "/cmdline", 256);
    argument = argument.substr(0, argument.find('\0'));
    return argument.substr(argument.rfind('/') + 1);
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

}  // namespace

namespace pal::detail {

uint64_t processStartTime(pid_t pid) { return pid > 0 ? startOf(readStat(pid).fields) : 0; }

bool processEnding(pid_t pid) {
    if (pid <= 0) return true;
    const std::string status = readProcFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) return true;
    const unsigned long long killBit = 1ull << (SIGKILL - 1);
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos) return true;
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            if ((std::strtoull(line.c_str() + 7, nullptr, 16) & killBit) != 0) return true;
        }
    }
    const std::string fields = readStat(pid).fields;
    if (fields.empty()) return true;
    const std::string state = statField(fields, 3);
    constexpr long long kExiting = 0x4;  // PF_EXITING
    return state == "Z" || state == "X" || (std::strtoll(statField(fields, 9).c_str(), nullptr, 10) & kExiting) != 0;
}

std::string ownIdentity() {
    const pid_t self = getpid();
    return std::to_string(self) + " " + std::to_string(processStartTime(self));
}

bool namedAs(pid_t pid, const char* name) { return readStat(pid).name == name || firstArgument(pid) == name; }

std::vector<ProcessSeen> processesSeenNamed(const char* name) {
    std::vector<ProcessSeen> found;
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
            const Stat seen = readStat(pid);
            if (seen.fields.empty() || (seen.name != name && firstArgument(pid) != name)) continue;
            if (!processEnding(pid)) found.push_back({pid, startOf(seen.fields)});
        }
        closedir(processes);
    }
    std::sort(found.begin(), found.end(), [](const ProcessSeen& a, const ProcessSeen& b) {
        return a.start != b.start ? a.start < b.start : a.pid < b.pid;
    });
    return found;
}

std::vector<pid_t> processesNamed(const char* name) {
    std::vector<pid_t> pids;
    for (const ProcessSeen& seen : processesSeenNamed(name)) pids.push_back(seen.pid);
    return pids;
}

bool processNamedRuns(const char* name, pid_t except) {
    bool found = false;
    if (DIR* processes = opendir("/proc")) {
        while (!found) {
            const dirent* entry = readdir(processes);
            if (entry == nullptr) break;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
            if (pid == except) continue;
            // The name from comm, which the kernel makes at less cost than stat: this pass reads every
            // process before the service's (a framework's wait for the service makes it again and again).
            std::string comm = readProcOnce("/proc/" + std::string(entry->d_name) + "/comm", 64);
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm.empty() || (comm != name && firstArgument(pid) != name)) continue;
            found = !processEnding(pid);
        }
        closedir(processes);
    }
    return found;
}

std::vector<Fact> holdsOpen(pid_t pid, const std::vector<FileId>& files) {
    std::vector<Fact> holds(files.size(), Fact::Unknown);
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) {
        // Gone since it was seen: it holds nothing (taken for one that hides its descriptors, a process
        // of another test ending beside the look was taken for a service that might live).
        if (errno == ENOENT) std::fill(holds.begin(), holds.end(), Fact::No);
        return holds;
    }
    bool followed = true;
    std::fill(holds.begin(), holds.end(), Fact::No);
    while (dirent* entry = readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        struct stat status {};
        if (stat((folder + "/" + entry->d_name).c_str(), &status) != 0) {
            // Closed meanwhile tells nothing; a descriptor that may not be followed hides what it is.
            if (errno != ENOENT) followed = false;
            continue;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            if (status.st_dev == files[i].device && status.st_ino == files[i].inode) holds[i] = Fact::Yes;
        }
    }
    closedir(descriptors);
    if (!followed) {
        for (Fact& fact : holds) {
            if (fact == Fact::No) fact = Fact::Unknown;
        }
    }
    return holds;
}

Fact holdsOpen(pid_t pid, dev_t device, ino_t inode) { return holdsOpen(pid, {FileId{device, inode}}).front(); }

Fact mapsSegments(pid_t pid, const std::vector<int>& ids) {
    // An id names a segment of one IPC namespace: another's may have the same number.
    const Fact sameIpc = sameNamespace(pid, "ipc");
    if (sameIpc != Fact::Yes) return sameIpc;
    // Read whole: a look that stopped at its first bytes could miss a mapping further on.
    const std::string maps = readProcFile("/proc/" + std::to_string(pid) + "/maps", size_t(1) << 22);
    if (maps.empty()) return Fact::Unknown;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        // "<range> <perms> <offset> <dev> <inode> /SYSV<key>": a segment's inode is its id.
        if (line.find("/SYSV") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        long long inode = -1;
        if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
        if (std::find(ids.begin(), ids.end(), int(inode)) != ids.end()) return Fact::Yes;
    }
    return Fact::No;
}

Fact inOwnPidNamespace(pid_t pid) { return sameNamespace(pid, "pid"); }

Fact inOwnIpcNamespace(pid_t pid) { return sameNamespace(pid, "ipc"); }

}  // namespace pal::detail
