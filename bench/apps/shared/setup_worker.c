/* One framework process of the set-up benchmark: loads the libtovkit.so it is given with dlopen (this
 * tree's or an earlier commit's: the same calls by name) and asks for a capture-only device. For each
 * byte on its standard input it writes two uint64_t on its standard output: for 'c' the nanoseconds of
 * a set-up and of the tear-down (tfs_dev_init, then tfs_dev_exit), for 'w' those of a wait for the
 * service (tfs_wait_for_service) and 0; a set-up or wait that failed is written as 0. Any other byte is
 * answered with two zeros at once (the counting of system calls measures what a question costs by
 * itself with it). */
#include "worker_library.h"
#include "wrappers/fprint/libtovkit.h"

#include <string.h>
#include <unistd.h>

typedef int (*SetTypeFn)(int);
typedef int (*InitFn)(TfsDevice*);
typedef void (*ExitFn)(TfsDevice*);
typedef int (*WaitFn)(void);

int main(int argc, char** argv) {
    void* library = openWorkerLibrary(argc, argv);
    if (library == NULL) return 1;
    SetTypeFn setType = (SetTypeFn)dlsym(library, "tfs_set_matcher_type");
    InitFn init = (InitFn)dlsym(library, "tfs_dev_init");
    ExitFn exitDevice = (ExitFn)dlsym(library, "tfs_dev_exit");
    WaitFn waitForService = (WaitFn)dlsym(library, "tfs_wait_for_service");
    if (setType == NULL || init == NULL || exitDevice == NULL || waitForService == NULL) {
        fprintf(stderr, "no tfs_* functions in %s\n", argv[1]);
        return 1;
    }
    setType(TFS_MATCHER_CAPTURE_ONLY);
    char command;
    while (read(0, &command, 1) == 1) {
        uint64_t spent[2] = {0, 0};
        if (command == 'c') {
            TfsDevice device;
            memset(&device, 0, sizeof(device));
            const uint64_t start = nowNs();
            const int result = init(&device);
            const uint64_t ready = nowNs();
            exitDevice(&device);
            if (result == 0) {
                spent[0] = ready - start;
                spent[1] = nowNs() - ready;
            }
        } else if (command == 'w') {
            const uint64_t start = nowNs();
            if (waitForService() == 0) spent[0] = nowNs() - start;
        }
        if (write(1, spent, sizeof(spent)) != (ssize_t)sizeof(spent)) break;
    }
    return 0;
}
