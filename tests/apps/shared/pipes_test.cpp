// Named pipes and channels on their own, in a directory of the test process.

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/clock.h"
#include "platform/test_seams.h"
#include "tests/hang_limit.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class PipesTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = tovtest::scratchRoot() + "/p/";
        mkdir(directory_.c_str(), 0777);
        palTestSetIpcKeyPrefix((directory_ + "k_").c_str());
        tovClientTestSetPipeDirectory(directory_.c_str());
        path_ = directory_ + "fifo";
    }
    void TearDown() override {
        unlink(path_.c_str());
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        rmdir(directory_.c_str());
    }
    std::string directory_;
    std::string path_;
};

TEST_F(PipesTest, CreateOpenAndTheirRecords) {
    PalPipe* pipe = nullptr;
    EXPECT_EQ(palPipeOpen(path_.c_str(), 0, &pipe), TCS_RESULT_FILE_OPEN_FAILED);
    EXPECT_EQ(pipe, nullptr);
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &pipe), TCS_RESULT_OK);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->descriptor, -1);
    // An existing FIFO is accepted, and a record already made is kept.
    PalPipe* kept = pipe;
    EXPECT_EQ(palPipeCreate(path_.c_str(), 0, &pipe), TCS_RESULT_OK);
    EXPECT_EQ(palPipeOpen(path_.c_str(), 1, &pipe), TCS_RESULT_OK);
    EXPECT_EQ(pipe, kept);
    PalPipe* missingDirectory = nullptr;
    EXPECT_EQ(palPipeCreate((directory_ + "no/such").c_str(), 0, &missingDirectory), 0xFFFFFFFFu);

    uint8_t byte = 0;
    EXPECT_EQ(palPipeRead(pipe, &byte, 0), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palPipeRead(pipe, nullptr, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palPipeWrite(nullptr, &byte, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palPipeCreate(nullptr, 0, &pipe), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palPipeDisconnect(nullptr), TCS_RESULT_INVALID);
    EXPECT_EQ(palPipeClose(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palPipeConnect(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palPipeConnect(pipe), TCS_RESULT_OK);
    EXPECT_EQ(palPipeClose(pipe), TCS_RESULT_OK);
}

TEST_F(PipesTest, LongBlocksPassWholeAndAGoneWriterEndsTheRead) {
    PalPipe* reader = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &reader), TCS_RESULT_OK);
    std::vector<uint8_t> block(300000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 31);
    std::thread writer([&] {
        PalPipe* out = nullptr;
        ASSERT_EQ(palPipeOpen(path_.c_str(), 1, &out), TCS_RESULT_OK);
        // Waits for the reader to open its end, then passes more than a FIFO holds at once.
        EXPECT_EQ(palPipeWrite(out, block.data(), uint32_t(block.size())), TCS_RESULT_OK);
        palPipeClose(out);
    });
    std::vector<uint8_t> got(block.size());
    EXPECT_EQ(palPipeRead(reader, got.data(), uint32_t(got.size())), TCS_RESULT_OK);
    writer.join();
    EXPECT_EQ(got, block);
    // The writer has gone: the read ends at once instead of waiting for ever.
    uint8_t more = 0;
    EXPECT_EQ(palPipeRead(reader, &more, 1), TCS_RESULT_NULL_POINTER);
    palPipeClose(reader);
}

// The request FIFO's lock is the writing process's own: a child it forked without exec keeps no
// share of it once the writer is gone, and a holder that stops (or is stuck in its write) makes the
// others' requests fail after the wait, with nothing written, rather than wait for ever.
TEST_F(PipesTest, TheRequestLockBelongsToItsProcessAndIsWaitedForWithinALimit) {
    PalPipe* made = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &made), TCS_RESULT_OK);
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::vector<uint8_t> longRequest(size_t(capacity) * 4, 0x4C);
    auto pending = [&] {
        int count = 0;
        ioctl(reader, FIONREAD, &count);
        return count;
    };
    auto drain = [&] {
        uint8_t chunk[4096];
        while (read(reader, chunk, sizeof(chunk)) > 0) {
        }
    };
    PalPipe* mine = nullptr;
    ASSERT_EQ(palPipeOpen(path_.c_str(), 1, &mine), TCS_RESULT_OK);

    struct Case {
        const char* name;
        int signal;          // sent to the holder while it is in its write
        TcsResult expected;  // of a request written then
    };
    for (const Case& c : {Case{"a stopped holder", SIGSTOP, TCS_RESULT_TIMEOUT},
                          Case{"a killed holder whose forked child lives on", SIGKILL, TCS_RESULT_OK}}) {
        SCOPED_TRACE(c.name);
        drain();
        // The holder opens the FIFO, forks a child that only keeps the copy, and writes a request
        // longer than the FIFO holds: nobody reads, so it stays in its write with the lock held.
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            setpgid(0, 0);
            PalPipe* out = nullptr;
            const uint8_t first = 0x46;
            if (palPipeOpen(path_.c_str(), 1, &out) != TCS_RESULT_OK) _exit(1);
            if (tov::client::pipeWriteExclusive(out, &first, 1, 1000) != TCS_RESULT_OK) _exit(1);
            if (fork() == 0) {
                for (int i = 0; i < 300; ++i) usleep(100000);
                _exit(0);
            }
            tov::client::pipeWriteExclusive(out, longRequest.data(), uint32_t(longRequest.size()), 1000);
            _exit(0);
        }
        setpgid(holder, holder);
        // Any byte of the long request in the FIFO: the holder has the lock and is in its write.
        for (int i = 0; i < tovtest::kHangMs / 5 && pending() <= 1; ++i) palSleep(5);
        if (pending() <= 1) kill(-holder, SIGKILL);
        ASSERT_GT(pending(), 1) << "the holder is in its write";
        kill(holder, c.signal);
        waitpid(holder, nullptr, c.signal == SIGSTOP ? WUNTRACED : 0);
        drain();

        // A write that waits without limit is let go by ending the holder and its child.
        const uint8_t byte = 0x52;
        TcsResult result = 0xFFFFFFFFu;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            result = tov::client::pipeWriteExclusive(mine, &byte, 1, 200);
            done = true;
        });
        for (int i = 0; i < tovtest::kHangMs / 10 && !done; ++i) palSleep(10);
        const bool inTime = done;
        kill(-holder, SIGKILL);
        writer.join();
        if (c.signal == SIGSTOP) waitpid(holder, nullptr, 0);
        EXPECT_TRUE(inTime);
        EXPECT_EQ(result, c.expected);
        if (inTime) {
            EXPECT_EQ(pending(), c.expected == TCS_RESULT_OK ? 1 : 0);
        }
    }
    palPipeClose(mine);
    palPipeClose(made);
    close(reader);
}

// The request FIFO's lock holds while its holder writes: another process finds it taken, and its
// request cannot go into the middle of this one.
TEST_F(PipesTest, TheWriteLockHoldsWhileItsHolderWrites) {
    PalPipe* made = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &made), TCS_RESULT_OK);
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto pending = [&] {
        int count = 0;
        ioctl(reader, FIONREAD, &count);
        return count;
    };
    PalPipe* mine = nullptr;
    ASSERT_EQ(palPipeOpen(path_.c_str(), 1, &mine), TCS_RESULT_OK);
    // Longer than the FIFO holds, and nobody reads yet: the writer stays in its write, holding the lock.
    const std::vector<uint8_t> longRequest(1 << 20, 0x52);
    TcsResult written = 0xFFFFFFFFu;
    std::thread holder([&] {
        written = tov::client::pipeWriteExclusive(mine, longRequest.data(), uint32_t(longRequest.size()), 1000);
    });
    for (int i = 0; i < tovtest::kHangMs / 5 && pending() == 0; ++i) palSleep(5);
    ASSERT_GT(pending(), 0);
    // Another process asks whether it could take the lock now.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const int descriptor = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (descriptor < 0 || fcntl(descriptor, F_GETLK, &lock) != 0) _exit(2);
        _exit(lock.l_type == F_UNLCK ? 1 : 0);
    }
    int status = -1;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was free to another process";
    uint8_t chunk[65536];
    size_t drained = 0;
    while (drained < longRequest.size()) {
        const ssize_t got = read(reader, chunk, sizeof(chunk));
        if (got > 0) drained += size_t(got);
        else palSleep(1);
    }
    holder.join();
    EXPECT_EQ(written, TCS_RESULT_OK);
    palPipeClose(mine);
    palPipeClose(made);
    close(reader);
}

// A reader that stopped reading (a stopped service) leaves the FIFO full: a request with a limit for
// finding room gives up once it has passed, with nothing of it written, where one without waits as
// long as it takes; once there is room it goes whole.
TEST_F(PipesTest, ARequestWithALimitGivesUpOnAFullFifoWritingNothing) {
    PalPipe* made = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &made), TCS_RESULT_OK);
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::vector<uint8_t> chunk(4096, 0x46);
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    auto pending = [&] {
        int count = 0;
        ioctl(reader, FIONREAD, &count);
        return count;
    };
    const int full = pending();
    PalPipe* mine = nullptr;
    ASSERT_EQ(palPipeOpen(path_.c_str(), 1, &mine), TCS_RESULT_OK);
    const std::vector<uint8_t> request(88, 0x52);
    EXPECT_EQ(tov::client::pipeWriteExclusive(mine, request.data(), uint32_t(request.size()), 1000, 100),
              TCS_RESULT_TIMEOUT);
    EXPECT_EQ(pending(), full);
    // Room for it: a page read.
    uint8_t page[4096];
    ASSERT_EQ(read(reader, page, sizeof(page)), ssize_t(sizeof(page)));
    EXPECT_EQ(tov::client::pipeWriteExclusive(mine, request.data(), uint32_t(request.size()), 1000, 100),
              TCS_RESULT_OK);
    EXPECT_EQ(pending(), full - int(sizeof(page)) + int(request.size()));
    palPipeClose(mine);
    palPipeClose(made);
    close(filler);
    close(reader);
}

TEST_F(PipesTest, ChannelPipeFoundOnceItAppears) {
    ChannelRecord channel{};
    std::snprintf(channel.path, sizeof(channel.path), "%s", path_.c_str());
    std::thread maker([&] {
        palSleep(300);
        mkfifo(path_.c_str(), 0666);
    });
    EXPECT_EQ(ChannelPipeOpen(&channel, 0), TCS_RESULT_OK);
    maker.join();
    EXPECT_NE(channel.pipe, nullptr);
    EXPECT_EQ(ChannelDestroy(&channel), TCS_RESULT_OK);
    EXPECT_EQ(channel.pipe, nullptr);
}

TEST_F(PipesTest, ChannelOpenFindsOnlyWhatWasCreated) {
    // Zero tries count as one: no retry sleep. A sleep is a wait the thread gives the processor up
    // for of its own accord; a loaded machine taking it away counts elsewhere (ru_nivcsw).
    auto voluntarySwitches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    ChannelRecord missing{};
    EXPECT_EQ(ChannelOpen(&missing, "CH_NONE", 0), TOV_RESULT_CHANNEL_SEGMENT_MISSING);  // code paged in
    ChannelDestroy(&missing);
    long before = voluntarySwitches();
    EXPECT_EQ(ChannelOpen(&missing, "CH_NONE", 0), TOV_RESULT_CHANNEL_SEGMENT_MISSING);
    EXPECT_EQ(voluntarySwitches(), before);
    ChannelDestroy(&missing);
    before = voluntarySwitches();
    EXPECT_EQ(ChannelOpen(&missing, "CH_NONE", 2), TOV_RESULT_CHANNEL_SEGMENT_MISSING);
    EXPECT_GT(voluntarySwitches(), before) << "two tries sleep between them";
    ChannelDestroy(&missing);
    EXPECT_EQ(ChannelOpen(nullptr, "CH_NONE", 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(ChannelOpen(&missing, nullptr, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(ChannelValidate(nullptr), TCS_RESULT_NULL_POINTER);

    ChannelRecord made{};
    ASSERT_EQ(ChannelCreate(&made, "CH_T"), TCS_RESULT_OK);
    EXPECT_EQ(std::string(made.path), directory_ + "CH_T");
    ChannelRecord opened{};
    opened.preparePipe = 1;
    ASSERT_EQ(ChannelOpen(&opened, "CH_T", 1), TCS_RESULT_OK);
    EXPECT_NE(opened.pipe, nullptr);
    // Both ends see the same segment.
    static_cast<uint8_t*>(made.mapping)[100] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(opened.mapping)[100], 0x5A);
    EXPECT_EQ(ChannelDestroy(&opened), TCS_RESULT_OK);
    EXPECT_EQ(ChannelDestroy(&made), TCS_RESULT_OK);
    unlink((directory_ + "CH_T").c_str());
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The FIFOs live in a folder every local user writes to: a link (to a file, or to a FIFO elsewhere)
// or a plain file at a channel's name is neither made into a FIFO record nor opened, and a FIFO
// swapped for a link after its record was made is not written through.
TEST_F(PipesTest, PlantedNamesAreNeverFollowedOrWritten) {
    const std::string victim = directory_ + "victim";
    const std::string elsewhere = directory_ + "elsewhere";
    { std::ofstream(victim) << "keep me"; }
    ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool link;
        std::string target;
    };
    for (const Case& c : {Case{"link to a file", true, victim}, Case{"link to a FIFO", true, elsewhere},
                          Case{"a plain file", false, ""}}) {
        SCOPED_TRACE(c.what);
        if (c.link) {
            ASSERT_EQ(symlink(c.target.c_str(), path_.c_str()), 0);
        } else {
            std::ofstream(path_) << "planted";
        }
        PalPipe* pipe = nullptr;
        EXPECT_EQ(palPipeCreate(path_.c_str(), 0, &pipe), 0xFFFFFFFFu);
        EXPECT_EQ(palPipeOpen(path_.c_str(), 1, &pipe), TCS_RESULT_FILE_OPEN_FAILED);
        EXPECT_EQ(pipe, nullptr);
        unlink(path_.c_str());
    }

    PalPipe* pipe = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &pipe), TCS_RESULT_OK);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_NE(palPipeWrite(pipe, bytes, sizeof bytes), TCS_RESULT_OK);
    uint8_t byte = 0;
    EXPECT_NE(palPipeRead(pipe, &byte, 1), TCS_RESULT_OK);
    palPipeClose(pipe);
    EXPECT_EQ(contentOf(victim), "keep me");
    unlink(victim.c_str());
    unlink(elsewhere.c_str());
}

// FIFOs are made for their owner alone, whatever the umask, and a destroyed channel leaves no FIFO
// behind (but never removes what is not a FIFO of its own).
TEST_F(PipesTest, FifosAreTheOwnersAndGoWithTheirChannel) {
    const mode_t saved = umask(0);
    PalPipe* pipe = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &pipe), TCS_RESULT_OK);
    umask(saved);
    struct stat status {};
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    palPipeClose(pipe);

    ChannelRecord made{};
    ASSERT_EQ(ChannelCreate(&made, "CH_GONE"), TCS_RESULT_OK);
    const std::string fifo = directory_ + "CH_GONE";
    ASSERT_EQ(access(fifo.c_str(), F_OK), 0);
    EXPECT_EQ(ChannelDestroy(&made), TCS_RESULT_OK);
    EXPECT_NE(access(fifo.c_str(), F_OK), 0) << "the destroyed channel's FIFO is gone";

    ChannelRecord other{};
    ASSERT_EQ(ChannelCreate(&other, "CH_KEPT"), TCS_RESULT_OK);
    const std::string kept = directory_ + "CH_KEPT";
    ASSERT_EQ(unlink(kept.c_str()), 0);
    { std::ofstream(kept) << "not a FIFO"; }
    EXPECT_EQ(ChannelDestroy(&other), TCS_RESULT_OK);
    EXPECT_EQ(contentOf(kept), "not a FIFO");
    unlink(kept.c_str());
}

}  // namespace

namespace {

// A FIFO nobody reads yet (a service that opens it only when a request's event is set, or that opens it
// again at its end) is waited for by a write that has a look at what ends it, as a blocking open would:
// the block goes once a reader opens it; the write gives up with what the look gives (here 209, the
// reader gone for good), or at its limit on the platform's clock (34, nothing written). (The opening
// gave up after a second, 207, though the service was about to read.)
TEST_F(PipesTest, AWriteWaitsForItsReaderWhileItMayCome) {
    PalPipe* made = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &made), TCS_RESULT_OK);
    const std::vector<uint8_t> block(64, 0x5A);
    auto write = [&](uint32_t limitMs, bool gone) {
        const tov::client::WriteEnds ends = [gone](bool) { return gone ? tov::client::kPipeReaderGone : TcsResult(0); };
        PalPipe* mine = nullptr;
        EXPECT_EQ(palPipeOpen(path_.c_str(), 1, &mine), TCS_RESULT_OK);
        const TcsResult result = tov::client::pipeWriteExclusive(mine, block.data(), uint32_t(block.size()), 60000,
                                                                 limitMs, ends);
        palPipeClose(mine);
        return result;
    };

    int reader = -1;
    std::thread comes([&] {
        palSleep(1500);
        reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    });
    EXPECT_EQ(write(tov::client::kNoLimit, false), TCS_RESULT_OK);
    comes.join();
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> got(block.size());
    EXPECT_EQ(read(reader, got.data(), got.size()), ssize_t(got.size()));
    EXPECT_EQ(got, block);
    close(reader);

    EXPECT_EQ(write(tov::client::kNoLimit, true), tov::client::kPipeReaderGone);

    palTestSetClock(uint64_t(1) << 40);
    std::atomic<TcsResult> limited{0xFFFFFFFFu};
    std::thread waits([&] { limited = write(1000, false); });
    palSleep(200);
    EXPECT_EQ(limited.load(), 0xFFFFFFFFu) << "the write gave up before its limit";
    for (int i = 0; i < 6000 && limited.load() == 0xFFFFFFFFu; ++i) {
        palTestAdvanceClock(100);
        palSleep(10);
    }
    waits.join();
    palTestUseRealClock();
    EXPECT_EQ(limited.load(), TCS_RESULT_TIMEOUT);
    palPipeClose(made);
}

// A reader that closes its end between the writer's open and its write (a service that reads the FIFO
// to its end and opens it again) is waited for again, as long as the write may wait: the block goes
// whole to the reader that comes back. Here another process's lock on the FIFO holds the write after its
// open; the look at what ends the write, asked during that wait, closes the only reader and lets the
// lock go, and asked again (the write waiting for a reader), opens a reader again. (The write found
// nobody reading and gave 209, nothing written.)
TEST_F(PipesTest, AReaderThatClosedBetweenTheOpenAndTheWriteIsWaitedForAgain) {
    PalPipe* made = nullptr;
    ASSERT_EQ(palPipeCreate(path_.c_str(), 0, &made), TCS_RESULT_OK);
    // The lock's holder reads and writes the FIFO, as nobody else does yet; it makes only system calls.
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const int descriptor = open(path_.c_str(), O_RDWR);
        char said = descriptor >= 0 && fcntl(descriptor, F_SETLK, &lock) == 0 ? 1 : 0;
        if (write(locked[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(locked[1]);
    char said = 0;
    const bool holds = read(locked[0], &said, 1) == 1 && said == 1;
    close(locked[0]);
    if (!holds) kill(holder, SIGKILL);
    ASSERT_TRUE(holds);
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int asked = 0;
    const auto hang = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    const tov::client::WriteEnds ends = [&](bool) -> TcsResult {
        if (++asked == 1) {
            close(reader);
            reader = -1;
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        } else if (reader < 0) {
            reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        // A hang guard only.
        return std::chrono::steady_clock::now() < hang ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT;
    };
    PalPipe* mine = nullptr;
    ASSERT_EQ(palPipeOpen(path_.c_str(), 1, &mine), TCS_RESULT_OK);
    const std::vector<uint8_t> block(64, 0x5A);
    // No limit passes on a clock that stands still: the looks decide.
    palTestSetClock(uint64_t(1) << 40);
    const TcsResult written =
        tov::client::pipeWriteExclusive(mine, block.data(), uint32_t(block.size()), 60000, tov::client::kNoLimit, ends);
    palTestUseRealClock();
    if (asked == 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    EXPECT_EQ(written, TCS_RESULT_OK) << "asked " << asked << " times";
    EXPECT_GE(asked, 2);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> got(block.size() + 1);
    EXPECT_EQ(read(reader, got.data(), got.size()), ssize_t(block.size()));
    got.resize(block.size());
    EXPECT_EQ(got, block);
    close(reader);
    palPipeClose(mine);
    palPipeClose(made);
}

}  // namespace
