/* One framework process of the call benchmark: loads the libtovkit.so it is given with dlopen (this
 * tree's or an earlier commit's: the same calls by name), makes a client, then times one trivial
 * call (get parameter) for each byte 'c' on its standard input and writes the nanoseconds it took
 * (a uint64_t) on its standard output; end of input destroys the client. */
#include "worker_library.h"

#include <unistd.h>

typedef uint32_t (*CreateFn)(uint64_t*);
typedef uint32_t (*DestroyFn)(uint64_t);
typedef uint32_t (*GetParamFn)(uint64_t, uint32_t, uint32_t*);

int main(int argc, char** argv) {
    void* library = openWorkerLibrary(argc, argv);
    if (library == NULL) return 1;
    CreateFn create = (CreateFn)dlsym(library, "tcsClientCreate");
    DestroyFn destroy = (DestroyFn)dlsym(library, "tcsClientDestroy");
    GetParamFn getParam = (GetParamFn)dlsym(library, "tcsGetParam");
    uint64_t client = 0;
    if (create == NULL || destroy == NULL || getParam == NULL || create(&client) != 0) {
        fprintf(stderr, "no client from %s\n", argv[1]);
        return 1;
    }
    char command;
    while (read(0, &command, 1) == 1) {
        uint32_t value = 0;
        const uint64_t start = nowNs();
        const uint32_t result = getParam(client, 1, &value);
        uint64_t spent = nowNs() - start;
        if (result != 0) spent = 0; /* the bench stops at a failed call */
        if (write(1, &spent, sizeof spent) != (ssize_t)sizeof spent) break;
    }
    destroy(client);
    return 0;
}
