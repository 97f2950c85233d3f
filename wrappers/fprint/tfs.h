// The framework wrapper inside the library: the sensor groups behind the tfs_* functions, the
// application context with its last error, the flows and the result messages. What a framework
// calls is in libtovkit.h.
#pragma once

#include "wrappers/fprint/libtovkit.h"

#include "tcs/result.h"
#include "tcs/handle_map.h"
#include "tcs/tcs.h"
#include "platform/list.h"
#include "platform/threads.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the group support beyond the stack's numbering.
enum : TcsResult {
    TFS_RESULT_WRONG_GROUP_STATE = 1001,
    TFS_RESULT_GROUP_NOT_INITIALIZED = 1002,
    TFS_RESULT_DB_SENSOR_NO_FLASH = 1003,
    TFS_RESULT_DB_SENSOR_UNPLUGGED = 1004,
    TFS_RESULT_NO_SENSORS = 1005,
    TFS_RESULT_WAIT_TIMEOUT = 1006,
    TFS_RESULT_PRINTS_TOO_DIFFERENT = 1008,
    TFS_RESULT_IMAGE_REJECTED = 1009,
};

#define TFS_CONTEXT_SIGNATURE 0xBABEFACEu
#define TFS_CONTEXT_SIZE 800u
#define TFS_SENSOR_ID_MAX 100u

// The reason of the last failure: an owned text, its code and whether it reports an error (1) or a
// plain condition (0).
typedef struct AppLastError {
    char* text;
    uint32_t code;
    uint32_t isError;
    uint8_t unused[272];
} AppLastError;

typedef struct SensorGroup SensorGroup;
typedef struct GroupSensorEntry GroupSensorEntry;

// One per device, 800 bytes zero-filled at creation.
typedef struct AppContext {
    uint32_t signature;
    uint64_t client;
    uint32_t captureTimeoutMs;
    char* debugFileName;  // owned
    uint32_t accuracy;
    uint32_t capturePurpose;
    uint64_t matcher;
    uint64_t workTemplate;
    uint64_t handles[4];
    uint32_t matcherType;
    uint32_t extendedMatch;
    uint32_t enrollUpdate;
    AppLastError lastError;
    EventCallback clientEventHandler;
    EventCallback sensorEventHandler;
    CompletionCallback captureCompletion;
    uint32_t consoleMode;
} AppContext;

// All attached sensors treated as one device.
struct SensorGroup {
    PalListEntry entries;
    PalMutexHandle lock;  // recursive
    uint32_t state;       // 0 not initialised, 1 initialised, 2 sensors open, 3 capturing
    uint32_t exitFlag;
    AppContext* context;
    uint32_t checkFlags;
};

struct GroupSensorEntry {
    PalListEntry links;
    PalMutexHandle* groupLock;
    PalMutexHandle lock;
    char sensorId[TFS_SENSOR_ID_MAX + 4];
    uint32_t databaseOnSensor;
    uint32_t databaseSensor;
    volatile uint32_t removed;
    uint64_t sensor;
    volatile uint32_t captureState;
    volatile uint32_t captureStatus;
    volatile uint32_t armed;
    uint64_t image;
    uint32_t enumerationCount;
    PalEvent* event;
    volatile uint32_t gotPrint;
    volatile uint32_t fingerPresent;
    volatile uint32_t unplugged;
    uint32_t unplugTime;
    uint32_t index;
    volatile uint32_t timedOut;
    uint32_t hasFlash;
    AppContext* context;
    uint32_t readyStatus;  // of the sensor-ready event: 372 when it came without a secure session
    uint32_t generation;   // counts the entry's resets in place: an open begun before one is not kept
    uint64_t captureToken; // names the capture under way, which its completion carries (group_state.h)
};

// NT enrollment: three swipes, their images and the templates made from them.
typedef struct EnrollmentList {
    int32_t required;
    int32_t count;
    uint64_t images[3];
    uint64_t templates[3];
} EnrollmentList;

extern int _PRINT_MSG_;
extern int _PRINT_RESULTS_;

// --- Flows -------------------------------------------------------------------------------------------
int NTEnrollFinger(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength);
int OrbisEnrollFinger(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength);
int NTVerifyFinger(TfsDevice* device, const uint8_t* record, int length);
int OrbisVerifyFinger(TfsDevice* device, const uint8_t* record, int length);
int FPRINTCaptureFinger(TfsDevice* device, int first);
TcsResult InitializeEnrollment(EnrollmentList* list, int required);
TcsResult AddEnrollmentImage(EnrollmentList* list, uint64_t image, uint32_t* outDone);
TcsResult CheckPrintImage(uint64_t image);
TcsResult selectPrint(EnrollmentList* list, uint64_t matcher, uint64_t* outTemplate, int32_t* outIndex,
                      int32_t* outScore);
TcsResult CheckPrint(uint64_t image, int strict, AppLastError* lastError, uint32_t flags);
// Releases an unfinished NT enrollment of the device (its swipe images) and clears its list.
void releaseEnrollment(TfsDevice* device);

// --- Sensor groups -----------------------------------------------------------------------------------
TcsResult GroupInitInfo(SensorGroup* group);
TcsResult GroupUnInitInfo(SensorGroup* group);
uint32_t GroupSize(void);
TcsResult GroupSensorsEnumAndInit(SensorGroup* group);
TcsResult GroupSensorOpen(SensorGroup* group);
TcsResult GroupOpenSingleSensor(SensorGroup* group, GroupSensorEntry* entry);
TcsResult GroupSensorClose(SensorGroup* group);
TcsResult GroupGetFingerprint(GroupSensorEntry** outEntry, uint32_t timeoutMs, SensorGroup* group,
                              uint32_t exitOnDbSensorLoss);
TcsResult GroupGetSingleFingerprint(GroupSensorEntry* entry);
TcsResult GroupGetFingerprintAsync(void* image, TcsResult status, void* entry);
TcsResult GroupWaitAllSensorsArmed(uint32_t timeoutMs, SensorGroup* group);
TcsResult GroupRunServiceUntilTrue(uint32_t timeoutMs, SensorGroup* group, uint32_t exitOnDbSensorLoss);
TcsResult GroupAbortFingerprint(SensorGroup* group);
TcsResult GroupWaitForCaptureStart(GroupSensorEntry* entry, uint32_t timeoutMs);
uint32_t GroupIsSensorRemoved(TcsResult code);
TcsResult GroupSensorRemoved(SensorGroup* group, const char* sensorId);
TcsResult GroupHandleSensorRemoval(TcsResult code, SensorGroup* group, const char* sensorId);
TcsResult GroupSensorEventsHandler(void* sensor, void* entry, EventRecord* event);
TcsResult GroupSystemEventsHandler(void* client, void* group, EventRecord* event);
uint32_t GroupSystemEventsHandlerThread(void* record);
TcsResult GroupSetDatabaseSensor(uint32_t timeoutMs, SensorGroup* group, uint32_t flashRequired);
uint64_t GroupGetDBSensorHandle(SensorGroup* group, int any);
const char* GroupGetDBSensorID(SensorGroup* group);
TcsResult GroupSensorPrintVersion(SensorGroup* group);
// A framework call that waits on the device's group counts itself in and out, so that tfs_dev_exit
// from another thread can end its waits and release the group once it has left. Enter gives the
// group, or null when the device has none, it is being released, or another call of it is under way
// (the call is then refused).
SensorGroup* GroupCallEnter(TfsDevice* device);
// The group of the call this thread runs (the device's while it runs none).
SensorGroup* GroupOfCall(TfsDevice* device);
void GroupCallLeave(SensorGroup* group);
// Clears the device's group pointer, after which no call of the device enters the group.
void GroupDeviceDetach(TfsDevice* device);
// Ends the waits of the group's calls (they give up with 1) and waits up to ms for them to leave:
// 0, or 34 when one is still inside (held up by the service).
TcsResult GroupEndCalls(SensorGroup* group, uint32_t ms);
// From now on the calling thread's requests not yet sent give up (34) once the group's calls are ended;
// null lifts that. GroupCallEnter and GroupCallLeave do it for a call.
void GroupThreadCallsEndWith(SensorGroup* group);
// Takes no new sensor from now on and waits up to ms for the group's workers (threads opening an
// arriving sensor or closing a removed one) to leave: 0, or 34 when one is still inside.
TcsResult GroupStopWorkers(SensorGroup* group, uint32_t ms);
// 1 when no call and no worker is inside the group.
uint32_t GroupIsIdle(SensorGroup* group);
// Sets the device's group pointer (null clears it) under the lock GroupCallEnter reads it under.
void GroupDeviceAttach(TfsDevice* device, SensorGroup* group);
// The print a capture left with the entry, taken out under the group's lock: the caller's from now on.
TcsHandle GroupTakeImage(SensorGroup* group, GroupSensorEntry* entry);
// How many calls of the group wait for a print in GroupRunServiceUntilTrue (a test seam).
uint32_t GroupWaitsForPrint(SensorGroup* group);
// True in a child forked while the process's device was set up (or being set up or released): the
// device is its parent's, and the child's copy of it has none of the threads that serve it.
bool tfsDeviceInherited(void);
// Replaces the 2000 looks of each of tfs_wait_for_service's two waits (a test seam); 0 restores them.
void tfsTestSetServiceLooks(uint32_t looks);

// --- Messages, last error and client utilities -------------------------------------------------------
const char* tcsErrorToString(uint32_t code);
char* tcsErrorToStringEx(char* buffer, uint32_t size, AppLastError lastError);
uint32_t isInfoMsg(uint32_t code);
uint32_t IsSensorRemovalError(int code);
char* setAppLastError(AppLastError* record, const char* text, int code);
void clearAppLastError(AppLastError* record);
const char* getAppLastError(AppLastError record);
const char* getFileName(const char* path);
TcsResult ClientCreate(AppContext* context, void* user);
TcsResult ClientDestroy(AppContext* context, void* user);
TcsResult getDatabaseFullPath(char* out, uint32_t size, const char* address, uint16_t value16, const uint8_t* id6,
                              const uint8_t* id16);
TcsResult readMenuOption(int* outOption);
TcsResult readMenuOptionEx(int* outOption, volatile int* abortFlag);
int readUnsignedNumber(void);
int cleanInputBuffer(FILE* file);
char* trim_spaces(char* text);
TcsResult tcsReadStringFromInputBufferWithoutNewLine(char* buffer, int size, FILE* file);

// Reporting convention: flag 0 a plain condition, 1 a failed call; file and line are added unless
// the code is an information code.
void tfsReport(AppLastError* record, uint32_t isError, TcsResult code, const char* message, const char* file,
               unsigned line);
#define TFS_INFO(record, code, message) tfsReport((record), 0, (code), (message), __FILE__, __LINE__)
#define TFS_ERROR_REPORT(record, code, message) tfsReport((record), 1, (code), (message), __FILE__, __LINE__)

// --- Single-sensor routines and the sample enrollment --------------------------------------------------
extern EnrollmentList gEnroller;
TcsResult SystemEventsHandler(void* client, void* entry, EventRecord* event);
TcsResult SensorEventsHandler(void* sensor, void* entry, EventRecord* event);
TcsResult TovanticSensorEventsHandler(void* sensor, void* entry, EventRecord* event);
TcsResult AddSensorCallback(GroupSensorEntry* entry);
TcsResult RemoveSensorCallback(GroupSensorEntry* entry);
TcsResult GetFingerprintAsync(void* image, TcsResult status, void* entry);
TcsResult GetFingerprint(GroupSensorEntry* entry);
TcsResult RunServiceUntilTrue(GroupSensorEntry* entry, volatile uint32_t* flag, uint32_t timeoutMs);
TcsResult InitEnrollment(int count, AppLastError* lastError);
TcsResult AddEnrollmentPrint(uint64_t image, uint32_t* outDone, AppLastError* lastError);
TcsResult ChoosePrint(uint64_t matcher, uint64_t* outTemplate, int32_t* outIndex, uint32_t* outScore,
                      AppLastError* lastError);
// Console flows over a group: the context's matcherType holds a matcher id here.
TcsResult Enroll(SensorGroup* group);
TcsResult Verify(SensorGroup* group);
TcsResult HighLevelEnroll(SensorGroup* group);
TcsResult HighLevelVerify(SensorGroup* group);

#ifdef __cplusplus
}

// An entry's capture flags are set on the service's callback threads while a caller's wait loop reads
// them: each is read and written whole, and a flag seen set shows what was written before it (the
// print and status a completion leaves before it sets gotPrint).
inline uint32_t entryFlag(const volatile uint32_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void setEntryFlag(volatile uint32_t& flag, uint32_t value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }
#endif
