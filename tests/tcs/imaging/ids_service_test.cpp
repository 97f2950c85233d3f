// Image-data service pieces that need no sensor: capture settings, capture contexts, event
// registrations and delivery (with their debug images), and the fingerprint-buffer lists.
#include "platform/memory.h"
#include "platform/test_seams.h"
#include "platform/worklist.h"
#include "tcs/handle_map.h"
#include "tcs/imaging/ids_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An image-data sensor as the open item leaves it, without a sensor behind it.
struct FakeSensor {
    // Value-initialised, so every field the constructor does not set starts at zero or null, as an
    // opened sensor without hardware would have it.
    IdsSensor sensor{};
    // Sets up the two list heads and the registration lock before any test adds, removes or raises
    // events. It also gives the chunk size and buffer count their defaults, which the range cases
    // below start from.
    FakeSensor() {
        palListInit(&sensor.links);
        palListInit(&sensor.registrations);
        palCriticalSectionInitialize(&sensor.registrationLock);
        sensor.chunkSize = kDefaultChunkSize;
        sensor.bufferCount = kDefaultBufferCount;
    }
    // Frees whatever registrations a test left on the sensor, then the lock. The order matters:
    // the lock must outlive the last list operation.
    ~FakeSensor() {
        // Takes the head entry until the list is empty. Each entry is unlinked before its record
        // is freed, so the list never points into freed memory.
        while (!palListIsEmpty(&sensor.registrations)) {
            PalListEntry* e = sensor.registrations.next;
            palListRemove(e);
            // PAL_LIST_RECORD steps back from the embedded links entry to the IdsRegistration that
            // holds it.
            palRealFree(PAL_LIST_RECORD(e, IdsRegistration, links));
        }
        palCriticalSectionFree(sensor.registrationLock);
    }
};

// One callback invocation as the callbacks saw it. `who` is the int the registration's context
// points at; the rest is read from the event through its getters.
struct Seen {
    int who;
    uint32_t id, status, size;
    uint64_t data;
};
// Shared by every callback below; each test clears it before counting on its contents.
std::vector<Seen> gSeen;

// Reads the context as an int pointer, so every registration made with this callback must pass an
// int's address. It always reports success.
TcsResult first(IdsSensor*, void* context, IdsEvent* event) {
    gSeen.push_back({*static_cast<int*>(context), idsEventGetId(event), idsEventGetStatus(event),
                     idsEventGetDataSize(event), idsEventGetData(event)});
    return 0;
}
// Behaves like `first` but is a distinct function pointer, so removal by callback and context can
// be told apart from removal by context alone.
TcsResult second(IdsSensor* sensor, void* context, IdsEvent* event) { return first(sensor, context, event); }

// True only when the file can be opened for reading.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(IdsSettings, SettersAcceptTheirRangesOnly) {
    FakeSensor f;
    IdsSensor* s = &f.sensor;
    // `set` is the setter under test. `field` is a pointer to the IdsSensor member it should
    // change, read back through `s->*field`.
    struct Case {
        const char* name;
        TcsResult (*set)(IdsSensor*, int32_t);
        int32_t value;
        uint32_t IdsSensor::*field;
        uint32_t expected;  // the field afterwards
    };
    // The cases run in order on one sensor, so an ignored value leaves whatever the case before it
    // left. For example, 0x100000 after 0xFFFFF leaves 0xFFFFF, and 0 after 1 leaves the count at
    // 1. Accepted ranges here are chunk sizes 84097 to 0xFFFFF and counts 1 to 11.
    const std::vector<Case> cases = {
        {"chunk 84096 ignored", idsSensorSetFpBufferChunkSize, 84096, &IdsSensor::chunkSize, 84096},
        {"chunk 84097", idsSensorSetFpBufferChunkSize, 84097, &IdsSensor::chunkSize, 84097},
        {"chunk 0xFFFFF", idsSensorSetFpBufferChunkSize, 0xFFFFF, &IdsSensor::chunkSize, 0xFFFFF},
        {"chunk 0x100000 ignored", idsSensorSetFpBufferChunkSize, 0x100000, &IdsSensor::chunkSize, 0xFFFFF},
        {"chunk negative ignored", idsSensorSetFpBufferChunkSize, -5, &IdsSensor::chunkSize, 0xFFFFF},
        {"count 12 ignored", idsSensorSetFpBufferCount, 12, &IdsSensor::bufferCount, 12},
        {"count 11", idsSensorSetFpBufferCount, 11, &IdsSensor::bufferCount, 11},
        {"count 1", idsSensorSetFpBufferCount, 1, &IdsSensor::bufferCount, 1},
        {"count 0 ignored", idsSensorSetFpBufferCount, 0, &IdsSensor::bufferCount, 1},
    };
    // Every chunk and count setter returns 0, even when it ignores the value, so only the field
    // read back shows whether it took.
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(s, c.value), 0u) << c.name;
        EXPECT_EQ(s->*c.field, c.expected) << c.name;
    }
    // The enumerated setters accept 0 through `highest`.
    struct Choice {
        TcsResult (*set)(IdsSensor*, uint32_t);
        uint32_t highest;
    };
    for (auto [set, highest] : std::initializer_list<Choice>{
             {idsSensorSetCaptureMode, 4}, {idsSensorSetCapturePurpose, 1}, {idsSensorSetCaptureMetrics, 1}}) {
        // The top value is taken, one past it is refused with 17, and a null sensor is refused
        // with 17 whatever the value.
        EXPECT_EQ(set(s, highest), 0u);
        EXPECT_EQ(set(s, highest + 1), 17u);
        EXPECT_EQ(set(nullptr, 0), 17u);
    }
    // Still 4, because the refused 5 left the mode alone.
    EXPECT_EQ(s->captureMode, 4u);
    uint32_t size = 0;
    EXPECT_EQ(idsSensorGetReconstructedImageMaxSize(s, &size), 17u);  // no reconstructor chosen
    // A null sensor is refused even with a chunk size inside the accepted range.
    EXPECT_EQ(idsSensorSetFpBufferChunkSize(nullptr, 90000), 17u);
}

// The result code shows which argument a filler checked first when more than one is bad.
TEST(IdsContexts, FillersCheckTheirArgumentsInOrder) {
    EXPECT_EQ(idsAllocateSensorContext(nullptr), 13u);
    GetPrintContext* c = nullptr;
    ASSERT_EQ(idsAllocateSensorContext(&c), 0u);
    FakeSensor f;
    EXPECT_EQ(idsSetSensorHandleToCtx(nullptr, nullptr), 14u);
    EXPECT_EQ(idsSetSensorHandleToCtx(nullptr, &f.sensor), 13u);
    EXPECT_EQ(idsSetSensorHandleToCtx(c, &f.sensor), 0u);
    uint32_t params[kCaptureParamWords] = {};
    for (uint32_t i = 0; i < kCaptureParamWords; ++i) params[i] = 100 + i;
    // Here both null gives 40, so the parameter block is checked before the context.
    EXPECT_EQ(idsSetParamsToCtx(nullptr, nullptr), 40u);
    EXPECT_EQ(idsSetParamsToCtx(nullptr, params), 13u);
    EXPECT_EQ(idsSetParamsToCtx(c, params), 0u);
    // The whole block is copied into the context: word 23 holds 100 + 23.
    EXPECT_EQ(c->params[23], 123u);
    EXPECT_EQ(f.sensor.paramWord5, 105u);
    EXPECT_EQ(idsSetFilePathToCtx(c, "/tmp/x"), 0u);
    EXPECT_STREQ(c->path, "/tmp/x");
    // An empty path clears the stored one to null rather than storing an empty string.
    EXPECT_EQ(idsSetFilePathToCtx(c, ""), 0u);
    EXPECT_EQ(c->path, nullptr);
    EXPECT_EQ(idsSetFilePathToCtx(nullptr, "/tmp/x"), 13u);
    EXPECT_EQ(idsSetCalibrationTypeToCtx(c, 1), 0u);
    EXPECT_EQ(idsSetCalibrationTypeToCtx(nullptr, 1), 13u);
    EXPECT_EQ(idsSensorSendGetFingerprint(nullptr, nullptr, nullptr, nullptr), 40u);
    EXPECT_EQ(idsSensorSendGetFingerprint(c, nullptr, nullptr, nullptr), 17u);
    GetPrintContext* empty = nullptr;
    ASSERT_EQ(idsAllocateSensorContext(&empty), 0u);
    EXPECT_EQ(idsSensorSendGetFingerprint(empty, nullptr, nullptr, nullptr), 14u);
    EXPECT_EQ(idsFreeSensorContext(empty), 0u);
    EXPECT_EQ(idsFreeSensorContext(c), 0u);
    // Freeing a null context is refused with 40, not ignored.
    EXPECT_EQ(idsFreeSensorContext(nullptr), 40u);
}

TEST(IdsSenders, NullArgumentsAreRefused) {
    FakeSensor f;
    EXPECT_EQ(idsClientSendCreate(nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsClientSendDestroy(nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsSensorSendOpen(nullptr, nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsSensorSendClose(nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsSensorSendAbortFingerprint(nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsSensorSendGetRawScanLines(nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0), 17u);
    // Even with a real sensor, a request for 3 lines into a null buffer is refused.
    EXPECT_EQ(idsSensorSendGetRawScanLines(&f.sensor, nullptr, 0, 3, 0, nullptr, nullptr, nullptr, 0), 17u);
    uint32_t wait = 7;
    EXPECT_EQ(idsSubsystemService(nullptr, 10, &wait), 4u);
    EXPECT_EQ(idsSubsystemShutdown(nullptr), 4u);
    // Preset to a non-null dummy so the test can see that a refused startup writes null to the out
    // argument.
    IdsSubsystem* subsystem = reinterpret_cast<IdsSubsystem*>(1);
    EXPECT_EQ(idsSubsystemStartup(&subsystem, nullptr, nullptr), 17u);
    EXPECT_EQ(subsystem, nullptr);
    EXPECT_EQ(idsSubsystemStartup(nullptr, nullptr, nullptr), 17u);
    EXPECT_EQ(idsStartupIr(14, nullptr), 40u);
    EXPECT_EQ(idsSensorPickImageReconstructor(nullptr), 17u);
}

// Each test gets a fresh handle table, a context bound to the fake sensor, and a file prefix under
// the test temp directory. The prefix carries the process id, so separate runs never see each
// other's debug images.
class IdsEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // Image-ready delivery creates image handles, so the table must exist before any event is
        // raised.
        tcsSafeHandlesInitialize();
        gSeen.clear();
        ASSERT_EQ(idsAllocateSensorContext(&context_), 0u);
        context_->sensor = &f_.sensor;
        prefix_ = ::testing::TempDir() + "/ids_events" + std::to_string(getpid()) + "_";
        // Clears files left by an earlier run, so `exists` only sees files this test wrote.
        removeFiles();
    }
    void TearDown() override {
        // Detached before the context is freed, since the images these tests create are released
        // through their handles.
        context_->outputImage = nullptr;
        idsFreeSensorContext(context_);
        removeFiles();
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_IMAGE, nullptr);
        tcsSafeHandlesUnInitialize();
    }
    void removeFiles() {
        for (const char* suffix : {"raw.bmp", "ir.bmp", "rawIr.bmp"}) std::remove((prefix_ + suffix).c_str());
    }
    FakeSensor f_;
    GetPrintContext* context_ = nullptr;
    std::string prefix_;
};

// Registrations are matched on the pair of callback and context. The same callback with two
// contexts makes two registrations.
TEST_F(IdsEvents, RegistrationsRunInOrderAndAreRemovedByCallbackAndContext) {
    int a = 1, b = 2;
    IdsSensor* s = &f_.sensor;
    // A null callback is refused with 17.
    EXPECT_EQ(idsSensorEventsAddCallback(s, nullptr, &a), 17u);
    ASSERT_EQ(idsSensorEventsAddCallback(s, first, &a), 0u);
    ASSERT_EQ(idsSensorEventsAddCallback(s, second, &b), 0u);
    ASSERT_EQ(idsSensorEventsAddCallback(s, first, &b), 0u);
    // Delivery follows registration order (contexts 1, 2, 2). The status given, 19, reaches the
    // callback, and this event arrives with id 206.
    EXPECT_EQ(idsSensorEventPerformCallbackEx(context_, IDS_EVENT_CAPTURE_DONE, 19, nullptr, 0), 0u);
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(gSeen[0].who, 1);
    EXPECT_EQ(gSeen[1].who, 2);
    EXPECT_EQ(gSeen[2].who, 2);
    EXPECT_EQ(gSeen[0].id, 206u);
    EXPECT_EQ(gSeen[0].status, 19u);
    // Only the registration with both the callback and the context goes; an unknown pair is no error.
    EXPECT_EQ(idsSensorEventsRemoveCallback(s, first, &b), 0u);
    // This pair was never registered; the call still returns 0 and removes nothing.
    EXPECT_EQ(idsSensorEventsRemoveCallback(s, second, &a), 0u);
    gSeen.clear();
    // The plain form reports status 0. What remains is first with a, then second with b, still in
    // registration order.
    EXPECT_EQ(idsSensorEventPerformCallback(context_, IDS_EVENT_SWIPE_NOW, nullptr, 0), 0u);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].who, 1);
    EXPECT_EQ(gSeen[1].who, 2);
    EXPECT_EQ(gSeen[0].status, 0u);
    // A null context is refused, and the event getters return 0 for a null event.
    EXPECT_EQ(idsSensorEventPerformCallbackEx(nullptr, 204, 0, nullptr, 0), 17u);
    EXPECT_EQ(idsEventGetId(nullptr), 0u);
    EXPECT_EQ(idsEventGetData(nullptr), 0u);
}

// Client and system events (the stack raises none of them yet) reach their registrations as a
// sensor's do: in the order registered, with status 0 and the data given; a system event reaches
// every client of the subsystem; registrations go by callback and context.
TEST(IdsClientEvents, ClientAndSystemEventsReachTheirRegistrations) {
    // Built by hand in place of startup: only the client list and its lock are needed to route
    // events.
    IdsSubsystem subsystem{};
    palListInit(&subsystem.clients);
    palCriticalSectionInitialize(&subsystem.clientLock);
    // Both clients are linked in array order, so a system event walks clients[0]'s registrations
    // before clients[1]'s.
    IdsClient clients[2]{};
    for (IdsClient& client : clients) {
        palListInit(&client.registrations);
        palCriticalSectionInitialize(&client.registrationLock);
        client.subsystem = &subsystem;
        palListInsertTail(&subsystem.clients, &client.links);
    }
    int a = 1, b = 2, c = 3;
    // A null callback or a null client is refused with 17 and registers nothing.
    EXPECT_EQ(idsClientEventsAddCallback(&clients[0], nullptr, &a), 17u);
    EXPECT_EQ(idsClientEventsAddCallback(nullptr, first, &a), 17u);
    // clients[0] holds first with a and second with b; clients[1] holds first with c.
    ASSERT_EQ(idsClientEventsAddCallback(&clients[0], first, &a), 0u);
    ASSERT_EQ(idsClientEventsAddCallback(&clients[0], second, &b), 0u);
    ASSERT_EQ(idsClientEventsAddCallback(&clients[1], first, &c), 0u);
    uint8_t data[5] = {};
    // The address callbacks must report, widened the same way idsEventGetData returns it.
    const uint64_t at = uint64_t(uintptr_t(data));
    auto who = [] {
        std::vector<int> out;
        for (const Seen& s : gSeen) out.push_back(s.who);
        return out;
    };
    // The cases run in order and share the registrations, so the removal in the third case also
    // shapes what it expects.
    struct Case {
        const char* what;
        std::function<TcsResult()> raise;
        std::vector<int> reached;
    };
    // A client event reaches only clients[0]'s registrations (1, 2). A system event reaches all of
    // them (1, 2, 3). After removing first with a it reaches 2 and 3.
    const Case cases[] = {
        {"client event", [&] { return idsClientEventPerformCallback(&clients[0], 7, data, 5); }, {1, 2}},
        {"system event", [&] { return idsSystemEventPerformCallback(&subsystem, 7, data, 5); }, {1, 2, 3}},
        {"after a removal",
         [&] {
             EXPECT_EQ(idsClientEventsRemoveCallback(&clients[0], first, &a), 0u);
             // first with c is registered on clients[1], not clients[0], so nothing is removed
             // here.
             EXPECT_EQ(idsClientEventsRemoveCallback(&clients[0], first, &c), 0u) << "no such pair: no error";
             return idsSystemEventPerformCallback(&subsystem, 7, data, 5);
         },
         {2, 3}},
    };
    for (const Case& k : cases) {
        gSeen.clear();
        EXPECT_EQ(k.raise(), 0u) << k.what;
        EXPECT_EQ(who(), k.reached) << k.what;
        // Every delivery carries the id, data pointer and size it was raised with, and status 0.
        for (const Seen& s : gSeen) {
            EXPECT_EQ(s.id, 7u) << k.what;
            EXPECT_EQ(s.status, 0u) << k.what;
            EXPECT_EQ(s.data, at) << k.what;
            EXPECT_EQ(s.size, 5u) << k.what;
        }
    }
    EXPECT_EQ(idsClientEventPerformCallback(nullptr, 7, data, 5), 17u);
    EXPECT_EQ(idsSystemEventPerformCallback(nullptr, 7, data, 5), 17u);
    EXPECT_EQ(idsClientEventsRemoveCallback(nullptr, first, &a), 17u);
    // Removes the last registrations, so the final system event reaches no one yet still returns
    // 0.
    EXPECT_EQ(idsClientEventsRemoveCallback(&clients[0], second, &b), 0u);
    EXPECT_EQ(idsClientEventsRemoveCallback(&clients[1], first, &c), 0u);
    gSeen.clear();
    EXPECT_EQ(idsSystemEventPerformCallback(&subsystem, 7, data, 5), 0u);
    EXPECT_TRUE(gSeen.empty());
    // Every registration was removed above, so only the locks remain to free.
    for (IdsClient& client : clients) palCriticalSectionFree(client.registrationLock);
    palCriticalSectionFree(subsystem.clientLock);
}

// The event's data is the image pointer, and delivering it ties the image to an image handle that
// can be found again by reverse lookup.
TEST_F(IdsEvents, ImageEventGivesTheImageOneHandle) {
    int a = 1;
    ASSERT_EQ(idsSensorEventsAddCallback(&f_.sensor, first, &a), 0u);
    ImageRecord* image = nullptr;
    // A 64-byte image with no other setup; only its address travels with the event.
    ASSERT_EQ(_tcsImageCreate(&image, nullptr, 64, 0, 0, 0), 0u);
    // Delivered twice with the same image; each delivery reaches the one registration.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(idsSensorEventPerformCallbackEx(context_, IDS_EVENT_IMAGE_READY, 0, image, 79), 0u);
    }
    uint64_t handle = 0;
    ASSERT_EQ(tcsSafeHandleReverseFetch(image, TCS_HANDLE_TYPE_IMAGE, &handle), 0u);
    EXPECT_NE(handle, 0u);
    ASSERT_EQ(gSeen.size(), 2u);
    // The image address is passed as the data, and the size given, 79, is passed through
    // unchanged.
    EXPECT_EQ(gSeen[0].data, uint64_t(uintptr_t(image)));
    EXPECT_EQ(gSeen[0].size, 79u);
    // The handle now owns the image.
    EXPECT_EQ(tcsHandleDestroy(handle), 0u);
}

TEST_F(IdsEvents, DebugImagesNeedBothTheSwitchAndThePrefix) {
    // Four scan lines of 288 bytes each, matching the line length set on the context.
    std::vector<uint8_t> lines(288 * 4, 0x80);
    context_->lineLength = 288;
    // `rawSwitch` and `imageSwitch` go to parameter words 4 and 3. `prefix` says whether a path is
    // set, and `raw` and `ir` are the files expected.
    struct Case {
        const char* name;
        bool rawSwitch, imageSwitch, prefix;
        bool raw, ir;
    };
    // Both switches without a prefix write nothing. With a prefix, the raw switch alone gives only
    // raw.bmp, and both switches give raw.bmp and ir.bmp.
    for (const Case& c : std::initializer_list<Case>{{"none", false, false, true, false, false},
                                                     {"switches without prefix", true, true, false, false, false},
                                                     {"raw only", true, false, true, true, false},
                                                     {"both", true, true, true, true, true}}) {
        // Cleared per case, so a file written by the previous case is not counted.
        removeFiles();
        context_->params[4] = c.rawSwitch;
        context_->params[3] = c.imageSwitch;
        // A null path is accepted and leaves the context without a prefix.
        ASSERT_EQ(idsSetFilePathToCtx(context_, c.prefix ? prefix_.c_str() : nullptr), 0u);
        // No registrations at all: the files are still written and delivery succeeds.
        EXPECT_EQ(idsSensorEventPerformCallback(context_, IDS_EVENT_RAW_DATA, lines.data(), uint32_t(lines.size())), 0u);
        ImageRecord* image = nullptr;
        ASSERT_EQ(_tcsImageCreate(&image, nullptr, 64, 0, 0, 0), 0u);
        // An 8 by 8 image whose 64 bytes fill it exactly.
        image->rows = 8;
        image->columns = 8;
        image->dataSize = 64;
        EXPECT_EQ(idsSensorEventPerformCallbackEx(context_, IDS_EVENT_IMAGE_READY, 0, image, 64 + 79), 0u);
        EXPECT_EQ(exists(prefix_ + "raw.bmp"), c.raw) << c.name;
        EXPECT_EQ(exists(prefix_ + "ir.bmp"), c.ir) << c.name;
        uint64_t handle = 0;
        // The result codes are not checked here; this only releases the image through whatever
        // handle the delivery gave it.
        tcsSafeHandleReverseFetch(image, TCS_HANDLE_TYPE_IMAGE, &handle);
        tcsHandleDestroy(handle);
    }
}

TEST_F(IdsEvents, ImageOfAHandleIsWrittenAsBmp) {
    ImageRecord* image = nullptr;
    // Six columns by five rows, with 30 bytes filling it exactly.
    ASSERT_EQ(_tcsImageCreate(&image, nullptr, 6 * 5, 0, 0, 0), 0u);
    image->rows = 5;
    image->columns = 6;
    image->dataSize = 30;
    const std::string path = prefix_ + "ir.bmp";
    EXPECT_EQ(fclWriteImageToBmpFile(path.c_str(), image), 17u);  // no handle yet
    uint64_t handle = 0;
    _tcsImageRegisterCleanup();  // the handle frees the image with its blocks
    ASSERT_EQ(tcsSafeImageHandleCreate(image, &handle), 0u);
    ASSERT_EQ(fclWriteImageToBmpFile(path.c_str(), image), 0u);
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory to check its size and signature.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Each 6-byte row is padded to 8, so the pixel data is 5 × 8 = 40 bytes after the fixed part.
    ASSERT_EQ(bytes.size(), 1078u + 5 * 8);  // rows padded to 4 bytes
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    // A path in a missing directory cannot be opened, and the write returns 207.
    EXPECT_EQ(fclWriteImageToBmpFile("/nonexistent/dir/x.bmp", image), 207u);
    // Destroying the handle runs the cleanup registered above, which frees the image.
    tcsHandleDestroy(handle);
}

// Filled buffers are queued in arrival order. A buffer that finds no free node is dropped, yet
// queueing still returns 0.
TEST(IdsBuffers, ListsQueueInOrderAndDropWhenFull) {
    FakeSensor f;
    // Only two nodes, so a third buffer queued before any is read has nowhere to go.
    f.sensor.bufferCount = 2;
    GetPrintContext* c = nullptr;
    ASSERT_EQ(idsAllocateSensorContext(&c), 0u);
    c->sensor = &f.sensor;
    WorkItem item{};
    item.object = c;
    uint8_t a[4] = {}, b[4] = {}, d[4] = {};
    // Queueing before the lists are created is refused with 17.
    EXPECT_EQ(idsFPBufferQueue(&item, 4, a, 0), 17u);  // no lists yet
    ASSERT_EQ(idsFPBufferCreateList(c), 0u);
    ASSERT_EQ(idsFPBufferCreateList(c), 0u);  // a second reference, no second set of nodes
    EXPECT_EQ(idsFPBufferQueue(&item, 4, a, 0), 0u);
    EXPECT_EQ(idsFPBufferQueue(&item, 3, b, 1), 0u);
    // Returns 0 even though d is dropped, as the walk below shows.
    EXPECT_EQ(idsFPBufferQueue(&item, 2, d, 0), 0u);  // no free node: dropped
    std::vector<std::pair<uint8_t*, uint32_t>> filled;
    // Walks the filled list from its head, which holds the first buffer queued.
    for (PalListEntry* e = c->filledList.next; e != &c->filledList; e = e->next) {
        auto* node = PAL_LIST_RECORD(e, FpBufferNode, links);
        filled.push_back({node->data, node->filled});
    }
    ASSERT_EQ(filled.size(), 2u);
    EXPECT_EQ(filled[0].first, a);
    EXPECT_EQ(filled[1].first, b);
    // The node records the length queued with the buffer (3), not the 4 bytes of the array.
    EXPECT_EQ(filled[1].second, 3u);
    // The first destroy only drops the second reference, so the filled buffers stay. The second
    // destroy releases both lists.
    EXPECT_EQ(idsFPBufferDestroyList(c), 0u);
    EXPECT_FALSE(palListIsEmpty(&c->filledList));  // still referenced once
    EXPECT_EQ(idsFPBufferDestroyList(c), 0u);
    EXPECT_TRUE(palListIsEmpty(&c->filledList));
    EXPECT_TRUE(palListIsEmpty(&c->freeList));
    EXPECT_EQ(idsFreeSensorContext(c), 0u);
}

// What a stand-in reconstructor was fed by the capture machine.
struct Fed {
    // `data`, `length` and `done` are copied from each buffer handed to the reconstructor's Data
    // entry; a null `data` with `done` set is the end mark.
    const uint8_t* data;
    uint32_t length;
    uint32_t done;
};
std::vector<Fed> gFed;
// Records each buffer fed, in the order the capture machine feeds them.
TcsResult recordData(void*, IrDliBuffer* buffer) {
    gFed.push_back({buffer->data, buffer->length, buffer->done});
    return 0;
}
// SetInfo and Service report success, so the machine moves on without waiting on the
// reconstructor.
TcsResult acceptInfo(void*, uint32_t, void*) { return 0; }
TcsResult stillWorking(void*, uint32_t) { return 0; }

// The machine finds the data time limit passed while buffers wait to be read: it stops the sensor,
// and once the stop's wait is over the buffers that came are fed in order, the swipe's own; only a
// swipe they did not end gets the end mark. (Ended when the limit was seen, a host slow to read its
// buffers cut a swipe sent whole.)
TEST(IdsCaptureMachine, DataTimeLimitFeedsTheBuffersThatCameBeforeTheSwipeEnds) {
    // A fixed test clock, so the time limit is passed only when the test advances it.
    palTestSetClock(1800000000000ull);
    struct Case {
        const char* name;
        uint32_t lastFlag;  // of the second buffer
        size_t fed;         // buffers fed, the end mark included
    };
    // When the second buffer carries the last flag, the two buffers are fed and nothing more.
    // Without it, an end mark follows as a third feed.
    for (const Case& k : {Case{"the sensor's last buffer came", 1, 2}, Case{"more was to come", 0, 3}}) {
        SCOPED_TRACE(k.name);
        gFed.clear();
        FakeSensor f;
        // Value-initialised, so only the three entries set below are non-null.
        ImageReconstructorInterface reconstructor{};
        reconstructor.Data = recordData;
        reconstructor.SetInfo = acceptInfo;
        reconstructor.Service = stillWorking;
        f.sensor.reconstructor = &reconstructor;
        GetPrintContext* c = nullptr;
        ASSERT_EQ(idsAllocateSensorContext(&c), 0u);
        c->sensor = &f.sensor;
        int instance = 0;
        c->handle = &instance;
        ASSERT_EQ(idsFPBufferCreateList(c), 0u);
        WorkItem item{};
        item.object = c;
        idsItemState(&item) = 13;  // reading
        // Data began now, and the limit is 2000 ms, so advancing 2001 puts it 1 ms past.
        c->firstDataTick = palGetTickCount();
        c->dataTimeLimit = 2000;
        uint8_t a[4] = {}, b[3] = {};
        // a is queued as 4 bytes without the last flag; b is queued as 3 bytes with the case's
        // flag.
        ASSERT_EQ(idsFPBufferQueue(&item, sizeof a, a, 0), 0u);
        ASSERT_EQ(idsFPBufferQueue(&item, sizeof b, b, k.lastFlag), 0u);
        palTestAdvanceClock(2001);
        // The first pass sees the limit passed and moves to state 15 without feeding anything.
        EXPECT_EQ(idsWITSensorGetHarlokFingerprint(nullptr, TCS_RESULT_SERVICE, &item), 0u);
        EXPECT_EQ(idsItemState(&item), 15u) << "waiting for the stopped sensor";
        EXPECT_TRUE(gFed.empty());
        // Once 100 ms more have passed, the next pass feeds the queued buffers in order and
        // reaches state 20.
        palTestAdvanceClock(100);
        EXPECT_EQ(idsWITSensorGetHarlokFingerprint(nullptr, TCS_RESULT_SERVICE, &item), 0u);
        EXPECT_EQ(idsItemState(&item), 20u) << "reconstructing";
        ASSERT_EQ(gFed.size(), k.fed);
        EXPECT_EQ(gFed[0].data, a);
        EXPECT_EQ(gFed[1].data, b);
        EXPECT_EQ(gFed[1].length, sizeof b);
        if (k.fed == 3) {
            EXPECT_EQ(gFed[2].data, nullptr);
            EXPECT_EQ(gFed[2].done, 1u) << "the end mark";
        }
        c->handle = nullptr;
        EXPECT_EQ(idsFPBufferDestroyList(c), 0u);
        EXPECT_EQ(idsFreeSensorContext(c), 0u);
    }
    // Back to the real clock so later tests do not inherit the fixed one.
    palTestUseRealClock();
}

TEST(IdsUserCallback, KindsAreCheckedAndDebugStreamsNeverFailTheCapture) {
    uint32_t status = 99;
    // A null event still writes a status, 40, through the out pointer.
    idsUserCallback(nullptr, &status);
    EXPECT_EQ(status, 40u);
    GetPrintContext* c = nullptr;
    ASSERT_EQ(idsAllocateSensorContext(&c), 0u);
    FakeSensor f;
    c->sensor = &f.sensor;
    // The first field is the kind, as the line event below shows; kind 12 is refused with 17.
    IrDliUserEvent event{12, 0, c, nullptr};
    idsUserCallback(&event, &status);
    EXPECT_EQ(status, 17u);
    const uint8_t line[8] = {};
    // One 8-byte line of zeros.
    IrDliEventData data{8, line};
    event = IrDliUserEvent{kUserEventLine, 0, c, &data};
    idsUserCallback(&event, &status);  // no debug image open: nothing to stream
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(idsFreeSensorContext(c), 0u);
}

// A service with a client and capture routines of the test's own, without any sensor behind it.
enum class Routine { Wait, Busy, Finish, Fail };
// Chooses what the next routine call does. Tests set it before servicing, and the tear-down
// switches it to Finish.
Routine gRoutine = Routine::Wait;
// Counts routine calls, so a test can tell how many items a service pass reached.
uint32_t gVisits = 0;

// Installed as every fake sensor's capture routine, and given the work item whose object is the
// capture context.
TcsResult testRoutine(void*, TcsResult, WorkItem* item) {
    ++gVisits;
    auto* context = static_cast<GetPrintContext*>(item->object);
    switch (gRoutine) {
        case Routine::Wait:
            // Marks the item as waiting. The context's `retries` field carries the wait each
            // capture asked for.
            idsRunStatus(item) = kWaiting;
            palWorkItemSetTimeout(item, context->retries, 1);  // the wait each context asks for
            return 0;
        case Routine::Busy: palTestAdvanceClock(3); return 0;  // a routine that spends 3 ms of the budget
        case Routine::Finish:
            // Finishes the capture as a real routine would. It calls the item's completion with a
            // null object and status 0, frees the context, and clears `object` so nothing frees it
            // twice.
            if (IdsCallback cb = idsItemCallback(item)) cb(nullptr, 0, idsItemContext(item));
            idsFreeSensorContext(context);
            item->object = nullptr;
            idsRunStatus(item) = kFinished;
            return 0;
        default: return 54;
    }
}

struct Completion {
    int calls = 0;
    TcsResult status = 0;
    // Starts non-null, so a completion that passes a null object shows up as a change.
    void* object = reinterpret_cast<void*>(1);
};
// Records each completion into the Completion its context points at.
TcsResult onDone(void* object, TcsResult status, void* context) {
    auto* c = static_cast<Completion*>(context);
    ++c->calls;
    c->status = status;
    c->object = object;
    return 0;
}

// The service's budget and the items' waits are read on a test clock that moves only when a routine
// moves it, so a loaded machine cannot spend a budget the test counts on.
class IdsServiceLoop : public ::testing::Test {
protected:
    void SetUp() override {
        palTestSetClock(1800000000000ull);
        // Each test gets a fresh work list that all captures and client requests are queued on.
        ASSERT_EQ(palWorkListInitialize(&subsystem_.workList, nullptr), 0u);
        palListInit(&subsystem_.clients);
        palCriticalSectionInitialize(&subsystem_.clientLock);
        client_.subsystem = &subsystem_;
        for (int i = 0; i < 2; ++i) {
            // Distinct non-null addresses give each sensor-control record its own device; the test
            // itself never dereferences them.
            devices_[i] = reinterpret_cast<ScsSensorDevice*>(uintptr_t(0x1000 * (i + 1)));
            control_[i].device = devices_[i];
            // Each fake sensor belongs to the one client, has its own sensor-control record, and
            // runs testRoutine.
            sensors_[i].sensor.client = &client_;
            sensors_[i].sensor.scsSensor = &control_[i];
            sensors_[i].sensor.captureRoutine = testRoutine;
        }
        gVisits = 0;
    }
    // With the routine set to Finish, up to four passes run while the service returns 0. Each
    // remaining capture completes into a, b or c before they go, and then the list is torn down.
    void TearDown() override {
        gRoutine = Routine::Finish;
        for (int i = 0; i < 4 && idsSubsystemService(&subsystem_, 100, nullptr) == 0; ++i) {
        }
        palWorkListUninitialize(&subsystem_.workList);
        palCriticalSectionFree(subsystem_.clientLock);
        palTestUseRealClock();
    }
    // Queues a capture on sensor i whose routine waits waitMs when it waits.
    TcsResult capture(int i, uint32_t waitMs, Completion* done) {
        // `retries` is set to the wait the routine asks for when waiting. If the capture is
        // refused, it was never queued, so the image and context are freed here.
        GetPrintContext* context = nullptr;
        EXPECT_EQ(idsAllocateSensorContext(&context), 0u);
        context->sensor = &sensors_[i].sensor;
        context->retries = waitMs;
        ImageRecord* image = nullptr;
        EXPECT_EQ(_tcsImageCreate(&image, nullptr, 16, 0, 0, 0), 0u);
        const TcsResult r = idsSensorSendGetFingerprint(context, image, onDone, done);
        if (r != 0) {
            _tcsImageDestroy(image);
            idsFreeSensorContext(context);
        }
        return r;
    }
    // Completions outlive the test body: the tear-down finishes what is still queued.
    Completion a, b, c;
    IdsSubsystem subsystem_{};
    IdsClient client_{};
    // Left uninitialised here; SetUp fills both entries before use.
    ScsSensorDevice* devices_[2];
    ScsSensor control_[2]{};
    FakeSensor sensors_[2];
};

TEST_F(IdsServiceLoop, OneCapturePerDeviceAtATime) {
    uint32_t wait = 99;
    // An empty list gives 217 and reports no wait.
    EXPECT_EQ(idsSubsystemService(&subsystem_, 100, &wait), 217u);  // nothing queued
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(idsIsGetPrintTaskInWorkList(&subsystem_), 0u);
    ASSERT_EQ(capture(0, 10, &a), 0u);
    // A second capture on device 0 is refused with 46, while device 1 takes one.
    EXPECT_EQ(capture(0, 10, &b), 46u);
    EXPECT_EQ(capture(1, 10, &c), 0u);
    EXPECT_EQ(idsIsGetPrintTaskInWorkList(&subsystem_), 1u);
    // Still refused while the first one runs (it stays queued while it waits).
    gRoutine = Routine::Wait;
    // The first capture runs once and waits, which leaves it on the list.
    idsSubsystemService(&subsystem_, 100, nullptr);
    EXPECT_EQ(capture(0, 10, &b), 46u);
    // A refused capture never calls its completion.
    EXPECT_EQ(b.calls, 0);
}

// A raw-lines request refused for a busy device leaves the request already stored on the sensor
// (buffer, line count, flags, print configuration) as it was.
TEST_F(IdsServiceLoop, RefusedRawLinesRequestLeavesTheStoredOneAlone) {
    IdsSensor& sensor = sensors_[0].sensor;
    uint8_t running[64] = {}, refused[64] = {};
    // A stored raw-lines request on sensor 0, with values the test can recognise afterwards.
    sensor.rawBuffer = running;
    sensor.rawSize = sizeof running;
    sensor.rawLines = 2;
    sensor.rawFlags = 1;
    sensor.getPrintFlags = 0x10;
    ASSERT_EQ(capture(0, 10, &a), 0u);
    // A pointer no real configuration has; the checks below show it was never stored.
    auto* allOnes = reinterpret_cast<PrintConfiguration*>(~uintptr_t(0));
    EXPECT_EQ(idsSensorSendGetRawScanLines(&sensor, refused, sizeof refused, 4, 3, onDone, &b, allOnes, 0x4000),
              46u);
    EXPECT_EQ(sensor.rawBuffer, running);
    EXPECT_EQ(sensor.rawSize, sizeof running);
    EXPECT_EQ(sensor.rawLines, 2u);
    EXPECT_EQ(sensor.rawFlags, 1u);
    EXPECT_EQ(sensor.getPrintFlags, 0x10u);
    EXPECT_EQ(sensor.printConfig, nullptr);
    EXPECT_EQ(b.calls, 0);
    // Cleared so the sensor no longer points at the local array once the test body returns.
    sensor.rawBuffer = nullptr;
}

TEST_F(IdsServiceLoop, OnlyWaitingItemsGive217AndTheSmallestWait) {
    // Two captures, asking for waits of 40 and 25 ms.
    ASSERT_EQ(capture(0, 40, &a), 0u);
    ASSERT_EQ(capture(1, 25, &c), 0u);
    gRoutine = Routine::Wait;
    uint32_t wait = 0;
    // Both items wait, so the pass gives 217 after visiting both. The wait reported is at most the
    // smaller of the two asks, 25 ms, and above zero.
    EXPECT_EQ(idsSubsystemService(&subsystem_, 100, &wait), 217u);
    EXPECT_EQ(gVisits, 2u);
    EXPECT_GT(wait, 0u);
    EXPECT_LE(wait, 25u);
}

TEST_F(IdsServiceLoop, BudgetSpentWithItemsLeftGives0) {
    ASSERT_EQ(capture(0, 10, &a), 0u);
    ASSERT_EQ(capture(1, 10, &c), 0u);
    // Each routine call moves the clock 3 ms, more than the 1 ms budget, so the pass stops after
    // one item and returns 0.
    gRoutine = Routine::Busy;
    uint32_t wait = 0;
    EXPECT_EQ(idsSubsystemService(&subsystem_, 1, &wait), 0u);
    EXPECT_EQ(gVisits, 1u);  // the second waits for the next pass
}

TEST_F(IdsServiceLoop, FailingRoutineEndsTheCaptureWith206And19) {
    // Saved and restored at the end, since this test's callback adds to the shared record.
    std::vector<Seen> before = gSeen;
    gSeen.clear();
    int who = 7;
    sensors_[0].sensor.scsSensor = nullptr;  // no device whose buffers the ending would cancel
    // A registration on the failing sensor, to see the capture-done event.
    ASSERT_EQ(idsSensorEventsAddCallback(&sensors_[0].sensor, first, &who), 0u);
    ASSERT_EQ(capture(0, 10, &a), 0u);
    gRoutine = Routine::Fail;
    // The failed capture is ended and removed, leaving nothing queued, so the pass gives 217.
    EXPECT_EQ(idsSubsystemService(&subsystem_, 100, nullptr), 217u);
    // The completion ran once with status 19 and a null object, and the sensor's event went out as
    // id 206 with the same status.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, 19u);
    EXPECT_EQ(a.object, nullptr);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].id, 206u);
    EXPECT_EQ(gSeen[0].status, 19u);
    EXPECT_EQ(idsIsGetPrintTaskInWorkList(&subsystem_), 0u);
    gSeen = before;
}

// The core's update of queued captures: the path and parameter block of every capture of the same
// sensor-control sensor that has not started; a capture under way keeps what it runs with.
TEST_F(IdsServiceLoop, UpdateReachesQueuedCapturesOfTheSensorOnly) {
    ASSERT_EQ(capture(0, 10, &a), 0u);
    ASSERT_EQ(capture(1, 10, &c), 0u);
    // Finds the queued capture context bound to fake sensor i by walking the work list.
    auto contextOf = [&](int i) -> GetPrintContext* {
        for (PalListEntry* e = subsystem_.workList.links.next; e != &subsystem_.workList.links; e = e->next) {
            auto* context = static_cast<GetPrintContext*>(PAL_WORK_ITEM_FROM_LINKS(e)->object);
            if (context != nullptr && context->sensor == &sensors_[i].sensor) return context;
        }
        return nullptr;
    };
    uint32_t params[kCaptureParamWords] = {};
    params[3] = 1;
    params[23] = 1;
    // A null parameter block gives 40; a null subsystem gives 4.
    EXPECT_EQ(idsUpdateQueuedCaptures(&subsystem_, &control_[0], "/tmp/updated", nullptr), 40u);
    EXPECT_EQ(idsUpdateQueuedCaptures(nullptr, &control_[0], "/tmp/updated", params), 4u);
    // Only captures on control_[0] take the new path and words; sensor 1's capture keeps a null
    // path and word 23 at 0.
    ASSERT_EQ(idsUpdateQueuedCaptures(&subsystem_, &control_[0], "/tmp/updated", params), 0u);
    ASSERT_NE(contextOf(0), nullptr);
    ASSERT_NE(contextOf(0)->path, nullptr);
    EXPECT_STREQ(contextOf(0)->path, "/tmp/updated");
    EXPECT_EQ(contextOf(0)->params[3], 1u);
    EXPECT_EQ(contextOf(0)->params[23], 1u);
    EXPECT_EQ(contextOf(1)->path, nullptr);
    EXPECT_EQ(contextOf(1)->params[23], 0u);
    // Once the service has run it, the capture is left alone.
    gRoutine = Routine::Wait;
    // The capture on sensor 0 runs once and waits, so it counts as started.
    idsSubsystemService(&subsystem_, 100, nullptr);
    params[23] = 0;
    // Accepted with a null path and word 23 back at 0, yet the started capture keeps both values.
    ASSERT_EQ(idsUpdateQueuedCaptures(&subsystem_, &control_[0], nullptr, params), 0u);
    EXPECT_STREQ(contextOf(0)->path, "/tmp/updated");
    EXPECT_EQ(contextOf(0)->params[23], 1u);
}

// A client whose destroy is sent before its create has run: the create must not link it, for the
// destroy frees it. Left linked, the next client's create wrote into the freed record, and the
// events of every client were walked through it.
TEST_F(IdsServiceLoop, ClientDestroyedBeforeItsCreateRanIsNeverLinked) {
    Completion made, destroyed, later;
    ASSERT_EQ(idsClientSendCreate(&subsystem_, onDone, &made), 0u);
    // Before any service pass, the new client record is the object of the first queued work item,
    // so its destroy can be queued behind its create.
    ASSERT_EQ(idsClientSendDestroy(static_cast<IdsClient*>(
                  PAL_WORK_ITEM_FROM_LINKS(subsystem_.workList.links.next)->object), onDone, &destroyed),
              0u);
    // One pass runs both the create and the destroy, and each calls its completion.
    idsSubsystemService(&subsystem_, 100, nullptr);
    EXPECT_EQ(made.calls, 1);
    EXPECT_EQ(destroyed.calls, 1);
    EXPECT_TRUE(palListIsEmpty(&subsystem_.clients)) << "a freed client stays in the list";
    ASSERT_EQ(idsClientSendCreate(&subsystem_, onDone, &later), 0u);
    idsSubsystemService(&subsystem_, 100, nullptr);
    ASSERT_EQ(later.calls, 1);
    ASSERT_EQ(later.status, 0u);
    auto* client = static_cast<IdsClient*>(later.object);
    // The new client is the only list entry: head's next and prev both point at it.
    EXPECT_EQ(subsystem_.clients.next, &client->links);
    EXPECT_EQ(subsystem_.clients.prev, &client->links);
    // Destroyed without a completion; after the pass the client list is empty again.
    ASSERT_EQ(idsClientSendDestroy(client, nullptr, nullptr), 0u);
    idsSubsystemService(&subsystem_, 100, nullptr);
    EXPECT_TRUE(palListIsEmpty(&subsystem_.clients));
}

}  // namespace
