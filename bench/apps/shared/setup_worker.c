/* One framework process of the set-up benchmark: loads the libtovkit.so it is given with dlopen (this
 * tree's or an earlier commit's: the same calls by name), asks for a capture-only device, then for
 * each byte 'c' on its standard input sets the device up and tears it down (tfs_dev_init, then
 * tfs_dev_exit) and writes the nanoseconds each took (two uint64_t) on its standard output; a set-up
 * that failed is written as 0. Any other byte is answered with two zeros at once (the counting of
 * system calls measures what a question costs by itself with it). */
#include "worker_library.h"
#include "wrappers/fprint/libtovkit.h"

#include <string.h>
#include <unistd.h>

typedef int (*SetTypeFn)(int);
typedef int (*InitFn)(TfsDevice*);
typedef void (*ExitFn)(TfsDevice*);

int main(int argc, char** argv) {
    void* library = openWorkerLibrary(argc, argv);
    if (library == NULL) return 1;
    SetTypeFn setType = (SetTypeFn)dlsym(library, "tfs_set_matcher_type");
    InitFn init = (InitFn)dlsym(library, "tfs_dev_init");
    ExitFn exitDevice = (ExitFn)dlsym(library, "tfs_dev_exit");
    if (setType == NULL || init == NULL || exitDevice == NULL) {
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
        }
        if (write(1, spent, sizeof(spent)) != (ssize_t)sizeof(spent)) break;
    }
    return 0;
}
