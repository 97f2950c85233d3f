// The clients left at a service, kept for the process's next set-up where an unload of the library does
// not lose them: one file a process, taken once, and never a forked child's.
#include "apps/shared/detail/left_clients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tov::client::detail::keepLeftClients;
using tov::client::detail::LeftClients;
using tov::client::detail::takeLeftClients;

// The process's descriptors of the files the clients left are kept in.
int keptFiles() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::strstr(target, "tovkit-left-clients")) {
                ++count;
            }
        }
        closedir(folder);
    }
    return count;
}

// Kept again before a set-up took them (a set-up that failed first), the newer list stays, in one file:
// a release and set-up cycle leaves none behind.
TEST(LeftClients, KeptInOneFileAndTakenOnce) {
    ASSERT_TRUE(keepLeftClients({{0x11, 0x12}, 4321, 99}));
    ASSERT_TRUE(keepLeftClients({{0x21}, 4322, 100}));
    EXPECT_EQ(keptFiles(), 1);
    const LeftClients taken = takeLeftClients();
    EXPECT_EQ(taken.handles, std::vector<uint64_t>{0x21});
    EXPECT_EQ(taken.service, 4322);
    EXPECT_EQ(taken.started, 100u);
    EXPECT_EQ(keptFiles(), 0);
    EXPECT_TRUE(takeLeftClients().handles.empty());
}

// A child forked while its parent keeps a list holds a copy of the file that names the parent: its
// set-up takes nothing (the handles are its parent's clients, not its own) and closes its copy, and the
// parent's own set-up takes the list after the child has gone.
TEST(LeftClients, AForkedChildTakesNothingOfItsParents) {
    ASSERT_TRUE(keepLeftClients({{0x31, 0x32}, 4400, 7}));
    const pid_t child = fork();
    if (child == 0) {
        const int before = keptFiles();
        const bool none = takeLeftClients().handles.empty();
        _exit(before == 1 && none && keptFiles() == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took its parent's list, or kept its file";
    const LeftClients taken = takeLeftClients();
    EXPECT_EQ(taken.handles, (std::vector<uint64_t>{0x31, 0x32}));
    EXPECT_EQ(taken.service, 4400);
    EXPECT_EQ(keptFiles(), 0);
}

}  // namespace
