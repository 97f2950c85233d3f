// Clients left at a service, kept for the process's next set-up in a memory file of the process's own,
// which the next load of the library finds among the process's descriptors.

#include "apps/shared/detail/left_clients.h"

#include "platform/detail/processes.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace tov::client::detail {
namespace {

// As /proc/self/fd names such a file: "/memfd:" + the name + " (deleted)".
constexpr const char* kFileName = "tovkit-left-clients";
constexpr char kMagic[8] = {'T', 'O', 'V', 'L', 'E', 'F', 'T', '1'};
// Far more than a process leaves: a record that claims more is none of ours.
constexpr uint32_t kMostHandles = 4096;

struct Record {
    char magic[8];
    int32_t writer;  // the process that kept it: a child forked since holds a copy that is not its own
    uint32_t count;
    uint64_t writerStarted;  // its start, so that a descendant given its pid is not taken for it
    int32_t service;
    uint32_t pad;
    uint64_t serviceStarted;
};

// The process's descriptors of files of that name.
std::vector<int> keptFiles() {
    std::vector<int> files;
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) return files;
    const std::string named = std::string("/memfd:") + kFileName + " (deleted)";
    while (dirent* entry = readdir(descriptors)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == dirfd(descriptors)) continue;
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target));
        if (length == ssize_t(named.size()) && std::memcmp(target, named.data(), named.size()) == 0) {
            files.push_back(int(descriptor));
        }
    }
    closedir(descriptors);
    return files;
}

enum class Kept { ThisProcess, Another, NotARecord };

Kept readRecord(int file, LeftClients* left) {
    Record record{};
    if (pread(file, &record, sizeof(record), 0) != ssize_t(sizeof(record)) ||
        std::memcmp(record.magic, kMagic, sizeof(kMagic)) != 0 || record.count > kMostHandles) {
        return Kept::NotARecord;
    }
    const pid_t self = getpid();
    if (record.writer != self || record.writerStarted != pal::detail::processStartTime(self)) return Kept::Another;
    std::vector<uint64_t> handles(record.count);
    const size_t bytes = handles.size() * sizeof(uint64_t);
    if (bytes != 0 && pread(file, handles.data(), bytes, sizeof(record)) != ssize_t(bytes)) return Kept::NotARecord;
    left->handles = std::move(handles);
    left->service = record.service;
    left->started = record.serviceStarted;
    return Kept::ThisProcess;
}

}  // namespace

bool keepLeftClients(const LeftClients& left) {
    takeLeftClients();
    if (left.handles.empty() || left.handles.size() > kMostHandles) return false;
    const int file = memfd_create(kFileName, MFD_CLOEXEC);
    if (file < 0) return false;
    Record record{};
    std::memcpy(record.magic, kMagic, sizeof(kMagic));
    record.writer = getpid();
    record.count = uint32_t(left.handles.size());
    record.writerStarted = pal::detail::processStartTime(record.writer);
    record.service = left.service;
    record.serviceStarted = left.started;
    std::vector<uint8_t> bytes(sizeof(record) + left.handles.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), &record, sizeof(record));
    std::memcpy(bytes.data() + sizeof(record), left.handles.data(), left.handles.size() * sizeof(uint64_t));
    if (pwrite(file, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
        close(file);
        return false;
    }
    return true;
}

LeftClients takeLeftClients() {
    LeftClients left;
    for (const int file : keptFiles()) {
        LeftClients found;
        const Kept kept = readRecord(file, &found);
        // A descriptor that reads as no record may be another one by now (the number closed and taken
        // again by another thread of the program since it was looked at): left alone.
        if (kept == Kept::NotARecord) continue;
        if (kept == Kept::ThisProcess && left.handles.empty()) left = std::move(found);
        close(file);
    }
    return left;
}

}  // namespace tov::client::detail
