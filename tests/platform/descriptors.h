// The descriptors a test process has open: what a set-up and tear-down must leave as it found it.
#pragma once

#include <cstddef>
#include <dirent.h>

namespace tovtest {

inline size_t openDescriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder) != nullptr) ++count;
        closedir(folder);
    }
    return count;
}

}  // namespace tovtest
