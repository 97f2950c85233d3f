// A client process for the transport tests: sets its transport up against the stand-in service of
// the test that starts it, waits for the file "go" in the pipe directory (so that several start
// together) and sends long requests (firmware images of 256 KiB) as fast as they go.
// request_writer <pipe directory> <key-file prefix> <marker 1-255> <count>; exits 0 when every
// request was answered with success, 1 otherwise, 2 on bad arguments.

#include "apps/shared/calls.h"
#include "apps/shared/client_test_seams.h"
#include "platform/test_seams.h"
#include "tests/hang_limit.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

constexpr uint32_t kImageSize = 262144;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: request_writer <pipe directory> <key-file prefix> <marker> <count>\n");
        return 2;
    }
    tovClientTestSetPipeDirectory(argv[1]);
    palTestSetIpcKeyPrefix(argv[2]);
    const int marker = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    if (marker < 1 || marker > 255 || count < 1) return 2;
    TcsHandle client = 0;
    if (tcsClientCreate(&client) != TCS_RESULT_OK) return 1;
    const std::string go = std::string(argv[1]) + "go";
    for (int i = 0; i < tovtest::kHangMs && access(go.c_str(), F_OK) != 0; ++i) usleep(1000);
    int failed = 0;
    std::vector<uint8_t> data(kImageSize);
    for (int i = 0; i < count; ++i) {
        // The marker names the process, the index the request: the service's log shows each whole.
        for (size_t at = 0; at < data.size(); ++at) data[at] = uint8_t(marker + i + at);
        TcsResult result = tcsSensorProgramEFIImage(TcsHandle(marker), data.data(), uint32_t(data.size()), uint32_t(i));
        if (result != TCS_RESULT_OK) {
            std::fprintf(stderr, "request %d: %u\n", i, result);
            failed = 1;
        }
    }
    if (tcsClientDestroy(client) != TCS_RESULT_OK) failed = 1;
    return failed;
}
