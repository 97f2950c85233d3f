/* What the framework processes of the benchmarks share: the library named on their command line,
 * loaded with dlopen (this tree's or an earlier commit's: the same calls by name), and a clock. */
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* The library of "<program> <libtovkit.so>", or NULL (said on standard error). */
static void* openWorkerLibrary(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <libtovkit.so>\n", argv[0]);
        return NULL;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) fprintf(stderr, "dlopen: %s\n", dlerror());
    return library;
}

static uint64_t nowNs(void) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return (uint64_t)at.tv_sec * 1000000000u + (uint64_t)at.tv_nsec;
}
