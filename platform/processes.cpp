// Other processes as /proc shows them.
#include "platform/detail/processes.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace {

// The fields of /proc/<pid>/stat past the name (which may hold spaces and parentheses), from the
// state (field 3) on; empty when there is no such process.
std::string statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t name = text.rfind(')');
    return name == std::string::npos ? std::string() : text.substr(name + 1);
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

bool identityRuns(const std::string& text) {
    std::istringstream words(text);
    long long pid = 0;
    uint64_t start = 0;
    std::string rest;
    if (!(words >> pid >> start) || (words >> rest) || pid <= 0 || pid > INT32_MAX || start == 0) return false;
    // Its end looked at first, then whose the pid is: a pid taken again since has another start.
    return !processEnding(pid_t(pid)) && processStartTime(pid_t(pid)) == start;
}

}  // namespace pal::detail
