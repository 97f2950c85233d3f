// Client calls: each checks its arguments, fills its fixed request record, makes the transfer call
// and copies its outputs only when both the transfer and the service succeeded.

#include "apps/shared/calls.h"

#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/waits.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/matching/templates.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace {

using tov::client::detail::CallbackKind;
using tov::client::detail::callbackAdd;
using tov::client::detail::callbackRemove;

// The area and text sizes below shape every request record; a length given for an area is checked
// against kArea before any copy, so no field carries more than one area's worth.
constexpr uint32_t kArea = TOV_AREA_SIZE;
constexpr uint32_t kText = TOV_TEXT_SIZE;
// The firmware image area; tcsSensorProgramEFIImage refuses a longer image outright rather than
// sending part of it.
constexpr uint32_t kEfiArea = 262144;
// Capacity of an LED configuration in both the request and the reply; a record size above it is
// refused before anything is copied.
constexpr uint32_t kLedBytes = 24;
// Stands in when the caller's LED record says size 0; tcsSensorLEDConfig also writes it back into
// the caller's record.
constexpr uint32_t kLedDefaultSize = 12;
// Poll step of exForwardedCall's wait for the outcome event; quiet time is checked once per step,
// so a lost event is noticed up to one step after the limit.
constexpr uint32_t kEventWaitSliceMs = 200;

// --- Records ---------------------------------------------------------------------------------------------
struct HandleRequest {
    uint64_t handle;
};
// The callback's address and user data travel as 64-bit words; callbackCall lists the pair under
// these same two words, so an echoed event header can be matched against the list.
struct CallbackRequest {
    uint64_t handle;
    uint64_t callback;
    uint64_t userData;
};
// Used by the open and format calls; callers zero it with {} because putText writes no NUL of its
// own.
struct TextRequest {
    uint64_t handle;
    char text[kText];
};
// Capture request: the completion callback and its user data go before the optional debug path,
// which stays empty when no path is given.
struct CaptureRequest {
    uint64_t sensor;
    uint64_t callback;
    uint64_t userData;
    char path[kText];
};
// The option word follows the name field; the record is padded to the asserted 272 bytes.
struct AppStorageRequest {
    uint64_t database;
    char name[kText];
    uint32_t option;
};
// Two handles, in an order each caller sets: client then database for erase, template then sensor
// for the template read, sensor then app storage for the user list.
struct PairRequest {
    uint64_t handle;
    uint64_t second;
};
// A handle and one word, padded to 16 bytes, the same size as TwoValueRequest and PairRequest.
struct ValueRequest {
    uint64_t handle;
    uint32_t value;
};
// Also serves dataRead, where second stays zero, and tcsSensorSetPowerPolicies, which fills first
// and second with one 8-byte copy that relies on them lying next to each other at offsets 8 and
// 12.
struct TwoValueRequest {
    uint64_t handle;
    uint32_t first;
    uint32_t second;
};
// 8 + 4 + 4 + kArea = 32784 bytes as asserted, so kArea is 32768; the whole record is sent
// whatever length says, with zeros after the data.
struct DataWriteRequest {
    uint64_t handle;
    uint32_t dataId;
    uint32_t length;
    uint8_t data[kArea];
};
// The key sits in a fixed 64-byte field with zeros past keyLength; keyLength follows it at offset
// 84, for 88 bytes in all.
struct SymmetricKeyRequest {
    uint64_t sensor;
    uint32_t keyIndex;
    uint32_t mode;
    uint32_t algorithm;
    uint8_t key[64];
    uint32_t keyLength;
};
// selector carries the LED selector or, for tcsSensorLEDSetEvent, the event number; 8 + 4 + 4 + 24
// = 40 bytes.
struct LedRequest {
    uint64_t sensor;
    uint32_t selector;
    uint32_t size;
    uint8_t bytes[kLedBytes];
};
// 8 + 4 + 4 + 262144 = 262160 bytes; the whole image area is always sent.
struct EfiRequest {
    uint64_t sensor;
    uint32_t flag;
    uint32_t length;
    uint8_t image[kEfiArea];
};
// One flag byte after the sensor, padded out to 16 bytes.
struct PbaGetRequest {
    uint64_t sensor;
    uint8_t flag;
};
// The frame of enroll, identify and verify. Traced against the asserts: option at 8, four padding
// bytes, appStorage at 16, userIdLength at 24, userId from 28 to 32796, value at 32796, kind at
// 32800, dataLength at 32804, data from 32808 to 65576, flags at 65576, four padding bytes,
// callback at 65584, userData at 65592, 65600 bytes in all.
struct ExFrame {
    uint64_t sensor;
    uint32_t option;
    uint64_t appStorage;
    uint32_t userIdLength;
    uint8_t userId[kArea];
    uint32_t value;
    uint32_t kind;
    uint32_t dataLength;
    uint8_t data[kArea];
    uint32_t flags;
    uint64_t callback;
    uint64_t userData;
};
// Shared by finger removal and template export: length at 16, userId from 20 to 32788, finger at
// 32788, 32792 bytes in all.
struct UserIdRequest {
    uint64_t sensor;
    uint64_t appStorage;
    uint32_t length;
    uint8_t userId[kArea];
    uint32_t finger;  // zero in the export requests
};

// Three strings, the second with a kind word: length1 at 8, area1 at 12, kind2 at 32780, length2
// at 32784, area2 at 32788, value at 65556, length3 at 65560, area3 from 65564 to 98332, then four
// padding bytes to 98336.
struct AuthDataRequest {
    uint64_t sensor;
    uint32_t length1;
    uint8_t area1[kArea];
    uint32_t kind2;
    uint32_t length2;
    uint8_t area2[kArea];
    uint32_t value;
    uint32_t length3;
    uint8_t area3[kArea];
};
// Like AuthDataRequest but with a second handle, a fourth string and no value word: length1 at 16,
// area3 ends at 98336 where length4 lies, area4 runs to 131108, padded to 131112.
struct ShareAuthRequest {
    uint64_t sensor;
    uint64_t handle;
    uint32_t length1;
    uint8_t area1[kArea];
    uint32_t kind2;
    uint32_t length2;
    uint8_t area2[kArea];
    uint32_t length3;
    uint8_t area3[kArea];
    uint32_t length4;
    uint8_t area4[kArea];
};
// userId from 20 to 32788, finger at 32788, kind at 32792, dataLength at 32796, data from 32800 to
// 65568, then the 8-byte enrollTemplate handle at 65568, 65576 bytes in all.
struct EnrollTemplateRequest {
    uint64_t sensor;
    uint64_t appStorage;
    uint32_t userIdLength;
    uint8_t userId[kArea];
    uint32_t finger;
    uint32_t kind;
    uint32_t dataLength;
    uint8_t data[kArea];
    uint64_t enrollTemplate;
};

// Holds the packed template from tcsTemplatePack, at most kArea bytes: 8 + 8 + 4 + 32768 = 32788,
// padded to 32792.
struct TemplateSetRequest {
    uint64_t templateHandle;
    uint64_t sensor;
    uint32_t length;
    uint8_t packed[kArea];
};

// Every reply record starts with the service's result word; transfer and transferBare read it
// through a field named result, so each reply type keeps that field first.
struct ResultReply {
    uint32_t result;
};
// pad keeps the handle at offset 8, for 16 bytes.
struct HandleReply {
    uint32_t result;
    uint32_t pad;
    uint64_t handle;
};
struct ValueReply {
    uint32_t result;
    uint32_t value;
};
struct TwoValueReply {
    uint32_t result;
    uint32_t first;
    uint32_t second;
};
// The 80 version bytes are copied to the caller whole, whether or not they hold a NUL.
struct VersionReply {
    uint32_t result;
    char version[80];
};
// Not read field by field: its size, 32776, is the capacity given to transferCounted for replies
// of the form result, length, data.
struct DataReply {
    uint32_t result;
    uint32_t length;
    uint8_t data[kArea];
};
// The 48 info bytes are copied straight into DeviceInfoRecord, whose size tcsSensorGetDeviceInfo
// asserts to match.
struct DeviceInfoReply {
    uint32_t result;
    uint8_t info[48];
};
// Only result is read; the other 12 bytes are received and dropped.
struct FormatReply {
    uint32_t result;
    uint8_t unused[12];
};
// The configuration bytes start at offset 8, for 32 bytes in all.
struct LedGetReply {
    uint32_t result;
    uint32_t pad;
    uint8_t bytes[kLedBytes];
};
// first, second and uid together are the 20 bytes tcsSensorGetUID copies into SensorUidRecord,
// lying packed right after the result word.
struct UidReply {
    uint32_t result;
    uint16_t first;
    uint16_t second;
    uint8_t uid[16];
};
// The flag byte sits at offset 4, and the record is padded to 8.
struct PbaGetReply {
    uint32_t result;
    uint8_t value;
};

// These sizes and offsets are what the service reads and writes; a field change that moves any of
// them stops the build here rather than garbling the exchange.
static_assert(sizeof(CallbackRequest) == 24);
static_assert(sizeof(TextRequest) == 272);
static_assert(sizeof(CaptureRequest) == 288);
static_assert(sizeof(AppStorageRequest) == 272);
static_assert(sizeof(ValueRequest) == 16 && sizeof(TwoValueRequest) == 16 && sizeof(PairRequest) == 16);
static_assert(sizeof(DataWriteRequest) == 32784);
static_assert(sizeof(SymmetricKeyRequest) == 88);
static_assert(sizeof(LedRequest) == 40);
static_assert(sizeof(EfiRequest) == 262160);
static_assert(sizeof(PbaGetRequest) == 16);
static_assert(sizeof(ExFrame) == 65600);
static_assert(offsetof(ExFrame, appStorage) == 16 && offsetof(ExFrame, value) == 32796);
static_assert(offsetof(ExFrame, flags) == 65576 && offsetof(ExFrame, callback) == 65584);
static_assert(sizeof(UserIdRequest) == 32792);
static_assert(sizeof(TemplateSetRequest) == 32792);
static_assert(sizeof(AuthDataRequest) == 98336 && offsetof(AuthDataRequest, length3) == 65560);
static_assert(sizeof(ShareAuthRequest) == 131112 && offsetof(ShareAuthRequest, length4) == 98336);
static_assert(sizeof(EnrollTemplateRequest) == 65576 && offsetof(EnrollTemplateRequest, kind) == 32792);
// The token request is an AuthDataRequest without its trailing padding (98332 bytes, up to the end
// of area3), then the fourth length word and its area: 98336 + 32768 = 131104.
constexpr uint32_t kAuthTokenSize = 131104;
constexpr uint32_t kAuthTokenFourth = 98332;  // the fourth string's length word
static_assert(sizeof(HandleReply) == 16 && sizeof(ValueReply) == 8 && sizeof(TwoValueReply) == 12);
static_assert(sizeof(VersionReply) == 84);
static_assert(sizeof(DataReply) == 32776);
static_assert(sizeof(DeviceInfoReply) == 52 && sizeof(FormatReply) == 16);
static_assert(sizeof(LedGetReply) == 32 && sizeof(UidReply) == 24 && sizeof(PbaGetReply) == 8);

// --- Helpers ---------------------------------------------------------------------------------------------
template <typename Request, typename Reply>
TcsResult transfer(uint8_t function, const Request* request, Reply* reply) {
    // The request length is zero when no request is passed, and the reply capacity is the reply
    // record's size; a transport failure returns its own code without reading the reply, otherwise
    // the service's result word becomes the call's result.
    TcsResult result = tcsFPClientTransferCall(&gClientSystem, function, request, request != nullptr ? sizeof(Request) : 0,
                                               reply, sizeof(Reply), 0, 1);
    return result != TCS_RESULT_OK ? result : reply->result;
}

// For calls that send the function code alone, such as tcsSensorIsLEDEnabled.
template <typename Reply>
TcsResult transferBare(uint8_t function, Reply* reply) {
    TcsResult result = tcsFPClientTransferCall(&gClientSystem, function, nullptr, 0, reply, sizeof(Reply), 0, 1);
    return result != TCS_RESULT_OK ? result : reply->result;
}

// The reply read into a block of the library's, with the number of bytes the service sent: a length
// inside a reply is checked against these, never against the record it is read into (whose rest is
// zeros, not data). A reply longer than capacity is refused as the fixed form refuses it.
TcsResult transferCounted(uint8_t function, const void* request, uint32_t requestLength, uint32_t capacity,
                          std::unique_ptr<uint8_t, void (*)(uint8_t*)>* outReply, uint32_t* outReceived) {
    // The transfer allocates the block and reports how many bytes came; neither output is touched
    // when the transfer itself fails.
    void* block = nullptr;
    uint32_t received = 0;
    TcsResult result =
        tcsFPClientTransferCallEx(&gClientSystem, function, request, requestLength, &block, &received, 0, 1);
    if (result != TCS_RESULT_OK) return result;
    // Ownership is taken before received is checked, so the block is freed on the refusal path
    // too; outReceived is written only on success.
    outReply->reset(static_cast<uint8_t*>(block));
    // Example: lengthAndData passes 32776, so a reply of 40000 bytes ends here with BAD_PARAM and
    // no byte of it is read.
    if (received > capacity) return TCS_RESULT_BAD_PARAM;
    *outReceived = received;
    return TCS_RESULT_OK;
}

using OwnedReply = std::unique_ptr<uint8_t, void (*)(uint8_t*)>;
// An empty owner whose deleter is palRealFree, ready for transferCounted to hand a block to.
OwnedReply noReply() {
    return OwnedReply(nullptr, [](uint8_t* block) { palRealFree(block); });
}

// Reply words may lie at any offset in a byte block; memcpy reads them without alignment or
// aliasing trouble.
uint32_t wordAt(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// A reply {result, u32 length, data} (data reads, authentication calls): the data handed on in a buffer of the library's (NULL when
// empty). Its length is the service's word: it must lie within the area and within what came.
TcsResult lengthAndData(uint8_t function, const void* request, uint32_t requestLength, uint8_t** outData,
                        uint32_t* outLength) {
    OwnedReply reply = noReply();
    uint32_t received = 0;
    TcsResult result = transferCounted(function, request, requestLength, sizeof(DataReply), &reply, &received);
    if (result != TCS_RESULT_OK) return result;
    // The service's result comes first; a non-OK result is returned before the length word is
    // looked at.
    result = wordAt(reply.get());
    if (result != TCS_RESULT_OK) return result;
    // Fewer than 8 bytes cannot hold both the result and the length word.
    if (received < 8) return TCS_RESULT_BAD_PARAM;
    const uint32_t length = wordAt(reply.get() + 4);
    // Checked against both limits: a reply of 20 bytes allows up to 12 data bytes, so a length
    // word of 13 is refused even though it is far below kArea.
    if (length > kArea || length > received - 8) return TCS_RESULT_BAD_PARAM;
    uint8_t* copy = nullptr;
    // A zero length succeeds with outData NULL and nothing allocated.
    if (length != 0) {
        // Copied out of the reply block, which is freed on return, into palRealMalloc memory that
        // now belongs to the caller.
        copy = static_cast<uint8_t*>(palRealMalloc(length));
        if (copy == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memcpy(copy, reply.get() + 8, length);
    }
    *outData = copy;
    *outLength = length;
    return TCS_RESULT_OK;
}

// For calls whose only argument is a handle and whose reply is only a result.
TcsResult handleOnly(uint8_t function, uint64_t handle) {
    HandleRequest request{handle};
    ResultReply reply{};
    return transfer(function, &request, &reply);
}

// Past the null check, *out is written on every path: the new handle on success, 0 on any failure.
TcsResult handleOut(uint8_t function, uint64_t handle, TcsHandle* out) {
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HandleRequest request{handle};
    HandleReply reply{};
    TcsResult result = transfer(function, &request, &reply);
    *out = result == TCS_RESULT_OK ? reply.handle : 0;
    return result;
}

// The value goes in ValueRequest's word; the reply carries only a result.
TcsResult valueCall(uint8_t function, uint64_t handle, uint32_t value) {
    ValueRequest request{};
    request.handle = handle;
    request.value = value;
    ResultReply reply{};
    return transfer(function, &request, &reply);
}

// The same shape for one returned word: *out is 0 on any failure.
TcsResult valueOut(uint8_t function, uint64_t handle, uint32_t* out) {
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HandleRequest request{handle};
    ValueReply reply{};
    TcsResult result = transfer(function, &request, &reply);
    *out = result == TCS_RESULT_OK ? reply.value : 0;
    return result;
}

// Shared by the add and remove calls of clients and sensors; a null callback is refused before the
// local list is touched.
TcsResult callbackCall(uint8_t function, uint64_t handle, EventCallback callback, void* context) {
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    CallbackRequest request{handle, uint64_t(reinterpret_cast<uintptr_t>(callback)),
                            uint64_t(reinterpret_cast<uintptr_t>(context))};
    ResultReply reply{};
    // Only the two add codes count as adding; any other function code passed here removes.
    const bool adding = function == TOV_FN_CLIENT_CALLBACK_ADD || function == TOV_FN_SENSOR_CALLBACK_ADD;
    // Listed before the service hears of it: its first events may overtake its reply. A removal
    // takes the pair off before it is sent, whatever the service then answers: the caller frees what
    // the user data points at next, and a removal the service did not confirm left the pair to be
    // called on freed memory.
    if (adding) callbackAdd(CallbackKind::Event, request.callback, request.userData);
    else callbackRemove(CallbackKind::Event, request.callback, request.userData);
    TcsResult result = transfer(function, &request, &reply);
    // A refused add is taken off again; callbackRemove first waits out any call of the pair
    // running on another thread, which early events may already have started.
    if (adding && result != TCS_RESULT_OK) callbackRemove(CallbackKind::Event, request.callback, request.userData);
    return result;
}

// A text field holds 259 characters and its NUL; a longer text cannot be sent whole.
bool putText(char (&field)[kText], const char* text) {
    // A null text leaves the field as the caller zeroed it, an empty string, and counts as
    // success.
    if (text == nullptr) return true;
    size_t length = std::strlen(text);
    // A length of kText or more would leave no byte for the NUL.
    if (length >= kText) return false;
    // No NUL is written here: each caller zeroes the record or field with {}, and that zero ends
    // the text.
    std::memcpy(field, text, length);
    return true;
}

// Wide text is narrowed unit by unit: each 16-bit value is cast to char, so only its low byte is
// kept.
bool putWideText(char (&field)[kText], const uint16_t* text) {
    if (text == nullptr) return true;
    size_t length = 0;
    while (text[length] != 0) {
        // Stops where putText does: a text of kText - 1 units fits, and one unit more is refused.
        if (length + 1 >= kText) return false;
        field[length] = char(text[length]);
        ++length;
    }
    // The ending NUL again comes from the field the caller zeroed.
    return true;
}

// Refused before any allocation: a null data pointer, even with a length of 0, and any length
// above kArea.
TcsResult dataWrite(uint8_t function, uint64_t handle, uint32_t dataId, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    if (length > kArea) return TCS_RESULT_BAD_PARAM;
    // Built on the heap with nothrow, so a failed allocation becomes OUT_OF_MEMORY; the {} zeroes
    // the area past length.
    std::unique_ptr<DataWriteRequest> request(new (std::nothrow) DataWriteRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->handle = handle;
    request->dataId = dataId;
    request->length = length;
    std::memcpy(request->data, data, length);
    ResultReply reply{};
    return transfer(function, request.get(), &reply);
}

// The request's second word stays zero; the reply is read through lengthAndData, and the caller
// owns the returned buffer.
TcsResult dataRead(uint8_t function, uint64_t handle, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    TwoValueRequest request{};
    request.handle = handle;
    request.first = dataId;
    return lengthAndData(function, &request, sizeof(request), outData, outLength);
}

// A byte string goes into its fixed area. One longer than the area is refused: sending its length
// over an empty area would store zeros in its place.
bool putArea(uint8_t (&area)[kArea], uint32_t* lengthField, const SizedBuffer* string) {
    // A null string leaves the length word 0 and the area zero, and counts as success.
    if (string == nullptr) return true;
    if (string->length > kArea) return false;
    *lengthField = string->length;
    if (string->data != nullptr) std::memcpy(area, string->data, string->length);
    return true;
}

// The caller's callback behind tcsExEventsCB, and what it has seen of the operation's outcome.
struct ExForward {
    // The caller's callback and user data; tcsExEventsCB calls through them with each event of the
    // operation.
    EventCallback callback;
    void* userData;
    // Set to 1 once an identified-user event has gone through; exForwardedCall waits on it when
    // the reply was OK.
    std::atomic<uint32_t> identifiedSeen{0};
    // Set on the extended image event; exForwardedCall waits on it when the reply was
    // USER_DOESNT_EXIST.
    std::atomic<uint32_t> imageSeen{0};
    // Events of the operation being forwarded now, and forwarded so far: the wait for the outcome
    // counts only time in which none is.
    std::atomic<uint32_t> forwarding{0};
    std::atomic<uint32_t> forwarded{0};
};

// How long the outcome's event may keep away once the reply came and nothing of the operation is
// being forwarded: the service raises it with the reply, so only a lost event takes this long.
constexpr uint32_t kOutcomeWaitMs = 60000;
// The limit in force; only tovClientTestSetOutcomeWaitMs changes it.
std::atomic<uint32_t> gOutcomeWaitMs{kOutcomeWaitMs};

// No open client, or any non-OK answer from tcsFPClientServiceEnd, counts as gone, and either ends
// exForwardedCall's wait.
bool transportGone() {
    return gClientSystem.clientCount == 0 || tcsFPClientServiceEnd() != TCS_RESULT_OK;
}

TcsResult exFrameCall(uint8_t function, uint64_t sensor, uint32_t option, uint64_t appStorage,
                      const SizedBuffer* userId, uint32_t value, const TypedSizedBuffer* data, uint32_t flags,
                      EventCallback callback, void* userData) {
    // The 65600-byte frame is built on the heap and zeroed, so an absent userId or data travels as
    // zero lengths; the unique_ptr frees it on each early return.
    std::unique_ptr<ExFrame> request(new (std::nothrow) ExFrame{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->option = option;
    request->appStorage = appStorage;
    // An oversized userId is refused with BAD_PARAM before anything is sent.
    if (!putArea(request->userId, &request->userIdLength, userId)) return TCS_RESULT_BAD_PARAM;
    request->value = value;
    if (data != nullptr) {
        // Typed data gets the same bound as putTyped applies, here written inline.
        if (data->length > kArea) return TCS_RESULT_BAD_PARAM;
        request->kind = data->kind;
        request->dataLength = data->length;
        if (data->data != nullptr) std::memcpy(request->data, data->data, data->length);
    }
    request->flags = flags;
    // The callback and user data go as 64-bit words, the same values under which the caller listed
    // the pair.
    request->callback = uint64_t(reinterpret_cast<uintptr_t>(callback));
    request->userData = uint64_t(reinterpret_cast<uintptr_t>(userData));
    ResultReply reply{};
    return transfer(function, request.get(), &reply);
}

// Identify and verify: the outcome travels as an event, so the call returns only once it arrived.
TcsResult exForwardedCall(uint8_t function, uint64_t sensor, uint32_t option, uint64_t appStorage,
                          const SizedBuffer* userId, uint32_t flags, EventCallback callback, void* context) {
    // The record lives on this stack; the function does not return before callbackRemove below has
    // waited out any forward of it running on another thread.
    ExForward forward;
    forward.callback = callback;
    forward.userData = context;
    // The forwarder's record lives on this stack: it is a registered callback only while it does.
    const uint64_t forwarder = uint64_t(reinterpret_cast<uintptr_t>(&tcsExEventsCB));
    const uint64_t record = uint64_t(reinterpret_cast<uintptr_t>(&forward));
    // Listed before the request goes out, since events of the operation may arrive before its
    // reply.
    callbackAdd(CallbackKind::Event, forwarder, record);
    TcsResult result = exFrameCall(function, sensor, option, appStorage, userId, 0, nullptr, flags, tcsExEventsCB,
                                   &forward);
    // Picks the event that ends the wait: OK waits for an identified-user event, USER_DOESNT_EXIST
    // for the image event, and any other result waits for nothing.
    std::atomic<uint32_t>* seen = result == TCS_RESULT_OK                    ? &forward.identifiedSeen
                                  : result == TCS_RESULT_USER_DOESNT_EXIST ? &forward.imageSeen
                                                                           : nullptr;
    // The wait ends when the transport or the service has gone (the event can then never come, and
    // the record it would write to lives on this stack), or when the event is lost: a time without
    // any event of the operation, on the platform's ticks, while the caller's callback is not running.
    uint32_t quietSince = palGetTickCount();
    // The forward count seen on the last pass; a change in it counts as activity.
    uint32_t forwardedBefore = 0;
    bool lost = false;
    // Each pass ends with the outcome seen, the transport gone, the quiet limit reached, or one
    // more sleep of kEventWaitSliceMs.
    while (seen != nullptr && seen->load() == 0 && !transportGone()) {
        const uint32_t forwarded = forward.forwarded.load();
        // Activity restarts the quiet clock: a callback still running or a forward count that
        // moved. Example: a caller's callback that runs for 90 s keeps forwarding at 1 the whole
        // time, so the 60 s limit is not reached during it.
        if (forward.forwarding.load() != 0 || forwarded != forwardedBefore) {
            forwardedBefore = forwarded;
            quietSince = palGetTickCount();
        } else if (palGetTickCount() - quietSince >= gOutcomeWaitMs.load()) {
            // Unsigned subtraction survives tick wraparound: quietSince 4294967000 and a tick
            // count of 296 give 592 ms.
            lost = true;
            break;
        }
        palSleep(kEventWaitSliceMs);
    }
    // Taken off before returning, and callbackRemove waits for any forward running on another
    // thread, since the record dies with this frame.
    callbackRemove(CallbackKind::Event, forwarder, record);
    // Removal waits for a forward under way: the outcome may have come in that time after all.
    if (lost && seen->load() == 0) return TCS_RESULT_TIMEOUT;
    // A service that stopped or is gone before it told the outcome never will.
    if (seen != nullptr && seen->load() == 0) {
        // Reached when the transport counted as gone: a non-OK service end code replaces the
        // reply's result; if only the client count dropped and the end reads OK, the reply's
        // result is returned.
        if (const TcsResult end = tcsFPClientServiceEnd(); end != TCS_RESULT_OK) return end;
    }
    return result;
}

// Like putArea, with the kind word set too; a null string leaves kind, length and area zero.
bool putTyped(uint8_t (&area)[kArea], uint32_t* kindField, uint32_t* lengthField, const TypedSizedBuffer* string) {
    if (string == nullptr) return true;
    if (string->length > kArea) return false;
    *kindField = string->kind;
    *lengthField = string->length;
    if (string->data != nullptr) std::memcpy(area, string->data, string->length);
    return true;
}

// Fills in field order and stops at the first string longer than kArea; the caller then drops the
// partly filled request.
TcsResult fillAuthData(AuthDataRequest* request, uint64_t sensor, const SizedBuffer* first,
                       const TypedSizedBuffer* second, uint32_t value, const SizedBuffer* third) {
    request->sensor = sensor;
    if (!putArea(request->area1, &request->length1, first)) return TCS_RESULT_BAD_PARAM;
    if (!putTyped(request->area2, &request->kind2, &request->length2, second)) return TCS_RESULT_BAD_PARAM;
    request->value = value;
    if (!putArea(request->area3, &request->length3, third)) return TCS_RESULT_BAD_PARAM;
    return TCS_RESULT_OK;
}

// The packed form of an image, in a buffer of the library's.
TcsResult packImage(TcsHandle image, std::unique_ptr<uint8_t[]>* out, uint32_t* size) {
    // The first call, with a null buffer, asks only for the size; the second fills a buffer of
    // exactly that size.
    TcsResult result = tcsImagePack(image, nullptr, size);
    if (result != TCS_RESULT_OK) return result;
    // A nothrow new[] of size 0 still gives a non-null array, so an empty image is not mistaken
    // for OUT_OF_MEMORY.
    out->reset(new (std::nothrow) uint8_t[*size]);
    if (*out == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    return tcsImagePack(image, out->get(), size);
}

// The first call returns a count; the second returns result, a second count and that many entries
// at a fixed stride of entrySize; entries are copied into a zeroed array of OwnedBuffer whose data
// blocks come from palRealMalloc.
TcsResult twoCallList(uint8_t countFunction, uint8_t listFunction, const void* request, uint32_t requestLength,
                      uint32_t entrySize, bool withKinds, bool alwaysSecond, uint32_t* outCount, OwnedBuffer** outList) {
    ValueReply first{};
    TcsResult result =
        tcsFPClientTransferCall(&gClientSystem, countFunction, request, requestLength, &first, sizeof(first), 0, 1);
    // The transport's error wins; otherwise the service's result from the first reply.
    if (result == TCS_RESULT_OK) result = first.result;
    if (result != TCS_RESULT_OK) return result;
    uint32_t count = first.value;
    // A first count of 0 ends here with an empty list unless alwaysSecond asks for the second call
    // anyway, as the user list does.
    if (count == 0 && !alwaysSecond) {
        *outCount = 0;
        *outList = nullptr;
        return TCS_RESULT_OK;
    }
    // The reply of the second call must fit a payload; a larger count cannot be answered.
    uint64_t capacity = 8 + uint64_t(count == 0 ? 1 : count) * entrySize;
    if (capacity > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    OwnedReply reply = noReply();
    uint32_t received = 0;
    result = transferCounted(listFunction, request, requestLength, uint32_t(capacity), &reply, &received);
    uint32_t second = 0;
    // The result word first, then a head of at least 8 bytes before the second count is read.
    if (result == TCS_RESULT_OK) result = wordAt(reply.get());
    if (result == TCS_RESULT_OK && received < 8) result = TCS_RESULT_BAD_PARAM;
    if (result == TCS_RESULT_OK) second = wordAt(reply.get() + 4);
    // The second count may not exceed the first, for which the buffer was made.
    if (result == TCS_RESULT_OK && second > count) result = TCS_RESULT_BAD_PARAM;
    OwnedBuffer* list = nullptr;
    if (result == TCS_RESULT_OK && second != 0) {
        // Zeroed so that after a failure midway the entries not reached hold a null data pointer
        // and length 0 when the whole array is freed with second as its count.
        list = static_cast<OwnedBuffer*>(palRealMalloc(uint32_t(second * sizeof(OwnedBuffer))));
        if (list == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
        else std::memset(list, 0, second * sizeof(OwnedBuffer));
    }
    // With kinds an entry is kind, length, data; without, length, data; the data starts lengthAt +
    // 4 bytes into the entry.
    const uint32_t lengthAt = withKinds ? 4 : 0;
    for (uint32_t i = 0; result == TCS_RESULT_OK && i < second; ++i) {
        // Entries lie at a fixed stride whatever their own lengths: entry 2 of the export list
        // starts at 8 + 2 × 32776 = 65560.
        const uint64_t at = 8 + uint64_t(i) * entrySize;
        // Each entry's words and data must have come: the rest of the buffer is not the service's.
        if (at + lengthAt + 4 > received) {
            result = TCS_RESULT_BAD_PARAM;
            break;
        }
        const uint8_t* entry = reply.get() + at;
        if (withKinds) list[i].kind = wordAt(entry);
        uint32_t length = wordAt(entry + lengthAt);
        // Example without kinds: an entry at 8 with a length of 100 needs a reply of at least 8 +
        // 4 + 100 = 112 bytes.
        if (length > kArea || at + lengthAt + 4 + length > received) {
            result = TCS_RESULT_BAD_PARAM;
            break;
        }
        list[i].length = length;
        // At least one byte is allocated, so an empty entry still gets a non-null data pointer.
        list[i].data = static_cast<uint8_t*>(palRealMalloc(length != 0 ? length : 1));
        if (list[i].data == nullptr) {
            result = TCS_RESULT_OUT_OF_MEMORY;
            break;
        }
        std::memcpy(list[i].data, entry + lengthAt + 4, length);
    }
    if (result != TCS_RESULT_OK) {
        // Frees the entries filled so far and the array; list is NULL when second is 0 or its
        // allocation failed.
        tcsExFreeBufferList(list, second);
        return result;
    }
    *outCount = second;
    *outList = list;
    return TCS_RESULT_OK;
}

// A packed template from the service lies wholly within the bytes that came: header, blob and
// profile. The profile carries its own size word, by which packing the template again copies it:
// that word must be its section's size (at least its two words), or the copy runs past the profile.
bool packedTemplateFits(const uint8_t* packed, uint32_t room) {
    // room is the byte count after the reply's 8-byte head; 4 bytes are needed just for the length
    // word.
    if (room < 4) return false;
    const uint32_t length = wordAt(packed);
    // The header must be whole and the stated length must fit: a length of 200 needs a room of at
    // least 204.
    if (length < TCS_TEMPLATE_HEADER_SIZE || uint64_t(4) + length > room) return false;
    // Each of the two pointer fields of the packed header holds an offset from the start of the
    // packed block, read as one word.
    for (size_t pointerAt : {offsetof(EnrollTemplate, blob), offsetof(EnrollTemplate, aspProfile)}) {
        const uint32_t offset = wordAt(packed + 4 + pointerAt);
        // Zero marks an absent section, which needs no check.
        if (offset == 0) continue;
        if (uint64_t(offset) + 4 > room) return false;
        const uint32_t size = wordAt(packed + offset);
        // Example: room 100, offset 60 and size 40 give 104 and are refused; size 36 fits exactly.
        if (uint64_t(offset) + 4 + size > room) return false;
        // The profile's second word must repeat its size, and that size must cover at least those
        // two words.
        if (pointerAt == offsetof(EnrollTemplate, aspProfile) && (size < 8 || wordAt(packed + offset + 4) != size)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// --- Clients and events ------------------------------------------------------------------------------------
TcsResult tcsClientEventsAddCallback(TcsHandle client, EventCallback callback, void* context) {
    // A zero handle is refused before anything is listed or sent.
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    return callbackCall(TOV_FN_CLIENT_CALLBACK_ADD, client, callback, context);
}

// Removal goes through callbackCall, which takes the pair off locally before sending, whatever the
// service answers.
TcsResult tcsClientEventsRemoveCallback(TcsHandle client, EventCallback callback, void* context) {
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    return callbackCall(TOV_FN_CLIENT_CALLBACK_REMOVE, client, callback, context);
}

// --- Sensors -------------------------------------------------------------------------------------------------
TcsResult tcsSensorGetVersionA(TcsHandle sensor, char* out80) {
    // Checks run in this order, so a zero sensor and a null buffer together give
    // NULL_SENSOR_HANDLE.
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (out80 == nullptr) return TCS_RESULT_NULL_VERSION_POINTER;
    HandleRequest request{sensor};
    VersionReply reply{};
    TcsResult result = transfer(TOV_FN_SENSOR_GET_VERSION, &request, &reply);
    // All 80 bytes are copied on success; on failure out80 is left as it was.
    if (result == TCS_RESULT_OK) std::memcpy(out80, reply.version, sizeof(reply.version));
    return result;
}

// The wide form fetches the narrow version and widens each byte through uint8_t, so a byte of 233
// becomes the unit 233, not a sign-extended value; on failure all 80 units are zeroed.
TcsResult tcsSensorGetVersionW(TcsHandle sensor, uint16_t* out80) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (out80 == nullptr) return TCS_RESULT_NULL_VERSION_POINTER;
    char version[80];
    TcsResult result = tcsSensorGetVersionA(sensor, version);
    for (size_t i = 0; i < sizeof(version); ++i) {
        out80[i] = result == TCS_RESULT_OK ? uint8_t(version[i]) : 0;
    }
    return result;
}

// Shared by the A and W open calls; *outSensor is 0 on any failure after the null checks.
TcsResult tcsSensorOpenPriv(TcsHandle client, const char* sensorId, TcsHandle* outSensor) {
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    // A null id is reported as BAD_PARAM, the same code as an id too long for the text field.
    if (sensorId == nullptr) return TCS_RESULT_BAD_PARAM;
    if (outSensor == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    TextRequest request{};
    request.handle = client;
    if (!putText(request.text, sensorId)) return TCS_RESULT_BAD_PARAM;
    HandleReply reply{};
    TcsResult result = transfer(TOV_FN_SENSOR_OPEN, &request, &reply);
    *outSensor = result == TCS_RESULT_OK ? reply.handle : 0;
    return result;
}

TcsResult tcsSensorOpenA(TcsHandle client, const char* sensorId, TcsHandle* outSensor) {
    return tcsSensorOpenPriv(client, sensorId, outSensor);
}

// The wide id is narrowed into a zeroed local field, so an over-long id fails here;
// tcsSensorOpenPriv then copies the narrow text once more with putText.
TcsResult tcsSensorOpenW(TcsHandle client, const uint16_t* sensorId, TcsHandle* outSensor) {
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    if (sensorId == nullptr) return TCS_RESULT_BAD_PARAM;
    char narrow[kText] = {};
    if (!putWideText(narrow, sensorId)) return TCS_RESULT_BAD_PARAM;
    return tcsSensorOpenPriv(client, narrow, outSensor);
}

// Same path as the client form, with the sensor handle in the request.
TcsResult tcsSensorEventsAddCallback(TcsHandle sensor, EventCallback callback, void* context) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return callbackCall(TOV_FN_SENSOR_CALLBACK_ADD, sensor, callback, context);
}

TcsResult tcsSensorEventsRemoveCallback(TcsHandle sensor, EventCallback callback, void* context) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return callbackCall(TOV_FN_SENSOR_CALLBACK_REMOVE, sensor, callback, context);
}

// Closing a sensor sends only its handle.
TcsResult tcsSensorClose(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return handleOnly(TOV_FN_SENSOR_CLOSE, sensor);
}

// valueOut writes 0 to *outSize on failure.
TcsResult tcsSensorGetReconstructedImageMaxSize(TcsHandle sensor, uint32_t* outSize) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueOut(TOV_FN_SENSOR_IMAGE_MAX_SIZE, sensor, outSize);
}

// debugPath may be null, which sends an empty path.
TcsResult tcsSensorGetFingerprintAsyncPriv(TcsHandle sensor, CompletionCallback callback, void* context,
                                           const char* debugPath) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    CaptureRequest request{};
    request.sensor = sensor;
    request.callback = uint64_t(reinterpret_cast<uintptr_t>(callback));
    request.userData = uint64_t(reinterpret_cast<uintptr_t>(context));
    if (!putText(request.path, debugPath)) return TCS_RESULT_BAD_PARAM;
    ResultReply reply{};
    // One completion per capture: its event uses the registration up.
    callbackAdd(CallbackKind::Completion, request.callback, request.userData);
    // A refused capture takes the Completion registration off again, after waiting out any call of
    // it on another thread.
    TcsResult result = transfer(TOV_FN_SENSOR_GET_FINGERPRINT, &request, &reply);
    if (result != TCS_RESULT_OK) callbackRemove(CallbackKind::Completion, request.callback, request.userData);
    return result;
}

TcsResult tcsSensorGetFingerprintAsyncA(TcsHandle sensor, CompletionCallback callback, void* context,
                                        const char* debugPath) {
    return tcsSensorGetFingerprintAsyncPriv(sensor, callback, context, debugPath);
}

// Narrowing comes before any other check: an over-long path gives BAD_PARAM even with a zero
// sensor, and a null path reaches the Priv form as an empty string.
TcsResult tcsSensorGetFingerprintAsyncW(TcsHandle sensor, CompletionCallback callback, void* context,
                                        const uint16_t* debugPath) {
    char narrow[kText] = {};
    if (!putWideText(narrow, debugPath)) return TCS_RESULT_BAD_PARAM;
    return tcsSensorGetFingerprintAsyncPriv(sensor, callback, context, narrow);
}

// Abort sends only the sensor handle; the capture's completion registration is not touched here.
TcsResult tcsSensorAbortFingerprint(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return handleOnly(TOV_FN_SENSOR_ABORT_FINGERPRINT, sensor);
}

// --- Database ------------------------------------------------------------------------------------------------
TcsResult tcsDatabaseOpenPriv(TcsHandle client, const char* url, TcsHandle* outDatabase) {
    // No client check here: a zero client goes to the service as it is.
    if (url == nullptr) return TCS_RESULT_BAD_PARAM;
    if (outDatabase == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    TextRequest request{};
    request.handle = client;
    if (!putText(request.text, url)) return TCS_RESULT_BAD_PARAM;
    HandleReply reply{};
    TcsResult result = transfer(TOV_FN_DATABASE_OPEN, &request, &reply);
    *outDatabase = result == TCS_RESULT_OK ? reply.handle : 0;
    return result;
}

TcsResult tcsDatabaseOpenA(TcsHandle client, const char* url, TcsHandle* outDatabase) {
    return tcsDatabaseOpenPriv(client, url, outDatabase);
}

// This and the other one-line database calls pass their handle unchecked; the service judges a
// zero handle.
TcsResult tcsDatabaseClose(TcsHandle database) { return handleOnly(TOV_FN_DATABASE_CLOSE, database); }

// The client goes first and the database second in the PairRequest.
TcsResult tcsDatabaseEraseDatabase(TcsHandle client, TcsHandle database) {
    PairRequest request{client, database};
    ResultReply reply{};
    return transfer(TOV_FN_DATABASE_ERASE, &request, &reply);
}

// The name is bounded as putText bounds it; *outAppStorage is 0 on any failure after the null
// checks.
TcsResult tcsDatabaseCreateAppStorage(TcsHandle database, const char* name, uint32_t option, TcsHandle* outAppStorage) {
    if (name == nullptr) return TCS_RESULT_BAD_PARAM;
    if (outAppStorage == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    AppStorageRequest request{};
    request.database = database;
    if (!putText(request.name, name)) return TCS_RESULT_BAD_PARAM;
    request.option = option;
    HandleReply reply{};
    TcsResult result = transfer(TOV_FN_APP_STORAGE_CREATE, &request, &reply);
    *outAppStorage = result == TCS_RESULT_OK ? reply.handle : 0;
    return result;
}

TcsResult tcsDatabaseDeleteAppStorage(TcsHandle appStorage) { return handleOnly(TOV_FN_APP_STORAGE_DELETE, appStorage); }
TcsResult tcsDatabaseCloseAppStorage(TcsHandle appStorage) { return handleOnly(TOV_FN_APP_STORAGE_CLOSE, appStorage); }
// handleOut writes 0 to *out on failure.
TcsResult tcsDatabaseCreateUser(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_USER_CREATE, appStorage, out); }
TcsResult tcsDatabaseCloseUser(TcsHandle user) { return handleOnly(TOV_FN_USER_CLOSE, user); }

// User data goes whole in one request of at most kArea bytes; reads come back through
// lengthAndData into a buffer the caller owns.
TcsResult tcsDatabaseSetUserData(TcsHandle user, uint32_t dataId, const uint8_t* data, uint32_t length) {
    return dataWrite(TOV_FN_USER_SET_DATA, user, dataId, data, length);
}
TcsResult tcsDatabaseGetUserData(TcsHandle user, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    return dataRead(TOV_FN_USER_GET_DATA, user, dataId, outData, outLength);
}
TcsResult tcsDatabaseDeleteUserData(TcsHandle user, uint32_t dataId) {
    return valueCall(TOV_FN_USER_DELETE_DATA, user, dataId);
}
TcsResult tcsDatabaseOpenFirstUser(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_USER_OPEN_FIRST, appStorage, out); }
TcsResult tcsDatabaseOpenNextUser(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_USER_OPEN_NEXT, appStorage, out); }
TcsResult tcsDatabaseDeleteUser(TcsHandle user) { return handleOnly(TOV_FN_USER_DELETE, user); }
TcsResult tcsDatabaseCreateTemplate(TcsHandle user, TcsHandle* out) { return handleOut(TOV_FN_TEMPLATE_CREATE, user, out); }
TcsResult tcsDatabaseCloseTemplate(TcsHandle templateHandle) { return handleOnly(TOV_FN_TEMPLATE_CLOSE, templateHandle); }
TcsResult tcsDatabaseDeleteTemplate(TcsHandle templateHandle) { return handleOnly(TOV_FN_TEMPLATE_DELETE, templateHandle); }

// Template data takes the same write path as user data.
TcsResult tcsDatabaseSetTemplateData(TcsHandle templateHandle, uint32_t dataId, const uint8_t* data, uint32_t length) {
    return dataWrite(TOV_FN_TEMPLATE_SET_DATA, templateHandle, dataId, data, length);
}
TcsResult tcsDatabaseDeleteTemplateData(TcsHandle templateHandle, uint32_t dataId) {
    return valueCall(TOV_FN_TEMPLATE_DELETE_DATA, templateHandle, dataId);
}
TcsResult tcsDatabaseGetTemplateData(TcsHandle templateHandle, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    return dataRead(TOV_FN_TEMPLATE_GET_DATA, templateHandle, dataId, outData, outLength);
}
TcsResult tcsDatabaseOpenFirstTemplate(TcsHandle user, TcsHandle* out) { return handleOut(TOV_FN_TEMPLATE_OPEN_FIRST, user, out); }
TcsResult tcsDatabaseOpenNextTemplate(TcsHandle user, TcsHandle* out) { return handleOut(TOV_FN_TEMPLATE_OPEN_NEXT, user, out); }
TcsResult tcsDatabaseCreateStorage(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_STORAGE_CREATE, appStorage, out); }
TcsResult tcsDatabaseCloseStorage(TcsHandle storage) { return handleOnly(TOV_FN_STORAGE_CLOSE, storage); }
TcsResult tcsDatabaseDeleteStorage(TcsHandle storage) { return handleOnly(TOV_FN_STORAGE_DELETE, storage); }

// Storage data takes the same write path as user data.
TcsResult tcsDatabaseSetStorageData(TcsHandle storage, uint32_t dataId, const uint8_t* data, uint32_t length) {
    return dataWrite(TOV_FN_STORAGE_SET_DATA, storage, dataId, data, length);
}
TcsResult tcsDatabaseDeleteStorageData(TcsHandle storage, uint32_t dataId) {
    return valueCall(TOV_FN_STORAGE_DELETE_DATA, storage, dataId);
}
TcsResult tcsDatabaseGetStorageData(TcsHandle storage, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    return dataRead(TOV_FN_STORAGE_GET_DATA, storage, dataId, outData, outLength);
}
TcsResult tcsDatabaseOpenFirstStorage(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_STORAGE_OPEN_FIRST, appStorage, out); }
TcsResult tcsDatabaseOpenNextStorage(TcsHandle appStorage, TcsHandle* out) { return handleOut(TOV_FN_STORAGE_OPEN_NEXT, appStorage, out); }

// Uses the text request; of the 16-byte reply only result is read.
TcsResult tcsDatabaseFormatDatabasePriv(TcsHandle client, const char* url) {
    if (url == nullptr) return TCS_RESULT_BAD_PARAM;
    TextRequest request{};
    request.handle = client;
    if (!putText(request.text, url)) return TCS_RESULT_BAD_PARAM;
    FormatReply reply{};
    return transfer(TOV_FN_DATABASE_FORMAT, &request, &reply);
}

// *outCount is 0 on failure.
TcsResult tcsDatabaseGetUserCount(TcsHandle appStorage, uint32_t* outCount) {
    return valueOut(TOV_FN_USER_COUNT, appStorage, outCount);
}

TcsResult tcsDatabaseExGetTemplateData(TcsHandle templateHandle, TcsHandle sensor, TcsHandle* outEnrollTemplate) {
    // Checks run template, sensor, output, each with its own code.
    if (templateHandle == 0) return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outEnrollTemplate == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    PairRequest request{templateHandle, sensor};
    OwnedReply reply = noReply();
    uint32_t received = 0;
    TcsResult result =
        transferCounted(TOV_FN_TEMPLATE_EX_GET, &request, sizeof(request), sizeof(DataReply), &reply, &received);
    if (result != TCS_RESULT_OK) return result;
    result = wordAt(reply.get());
    if (result != TCS_RESULT_OK) return result;
    // The packed template starts behind the result and its pad; its offsets are the service's word.
    if (received < 8 || !packedTemplateFits(reply.get() + 8, received - 8)) return TCS_RESULT_BAD_PARAM;
    TcsHandle made = 0;
    // Unpacked only after packedTemplateFits, since unpacking follows the offsets the service
    // wrote.
    result = tcsTemplateUnPack(reply.get() + 8, &made);
    if (result != TCS_RESULT_OK) return result;
    *outEnrollTemplate = made;
    return TCS_RESULT_OK;
}

TcsResult tcsDatabaseExSetTemplateData(TcsHandle templateHandle, TcsHandle sensor, TcsHandle enrollTemplate) {
    // Any zero handle gives INVALID_HANDLE with nothing sent.
    if (templateHandle == 0 || sensor == 0 || enrollTemplate == 0) return TCS_RESULT_INVALID_HANDLE;
    uint32_t size = 0;
    TcsResult result = tcsTemplatePack(enrollTemplate, nullptr, &size);
    // A failed size query is reported as INVALID_HANDLE whatever the pack returned; an error from
    // the second pack is passed on as it is.
    if (result != TCS_RESULT_OK) return TCS_RESULT_INVALID_HANDLE;
    // A template that packs to more than kArea cannot fit the request's area.
    if (size > kArea) return TCS_RESULT_BAD_PARAM;
    std::unique_ptr<TemplateSetRequest> request(new (std::nothrow) TemplateSetRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->templateHandle = templateHandle;
    request->sensor = sensor;
    request->length = size;
    // Packed straight into the request, with size as the capacity found by the first query.
    result = tcsTemplatePack(enrollTemplate, request->packed, &size);
    if (result != TCS_RESULT_OK) return result;
    ResultReply reply{};
    return transfer(TOV_FN_TEMPLATE_EX_SET, request.get(), &reply);
}

// --- Parameters and keys -------------------------------------------------------------------------------------
TcsResult tcsSetParam(TcsHandle client, uint32_t id, uint32_t value) {
    // The wait-while-suspended switch lives only in this library.
    if (id == 13) {
        // Stored in the system record with tovFlagSet; the service never hears of id 13.
        tovFlagSet(&gClientSystem.waitWhileSuspended, value);
        return TCS_RESULT_OK;
    }
    TwoValueRequest request{};
    request.handle = client;
    request.first = id;
    request.second = value;
    ResultReply reply{};
    return transfer(TOV_FN_SET_PARAM, &request, &reply);
}

TcsResult tcsGetParam(TcsHandle client, uint32_t id, uint32_t* outValue) {
    if (outValue == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // Answered from the same local flag as the setter.
    if (id == 13) {
        *outValue = tovFlagGet(&gClientSystem.waitWhileSuspended);
        return TCS_RESULT_OK;
    }
    ValueRequest request{};
    request.handle = client;
    request.value = id;
    ValueReply reply{};
    // *outValue is 0 on failure.
    TcsResult result = transfer(TOV_FN_GET_PARAM, &request, &reply);
    *outValue = result == TCS_RESULT_OK ? reply.value : 0;
    return result;
}

TcsResult tcsMatcherSetAccuracy(TcsHandle client, uint32_t level) {
    // A zero client is refused before the level is looked at.
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    switch (level) {
    // Levels 1 to 3 become parameter 15 with 10000, 100000 or 1000000; any other level is
    // BAD_PARAM and nothing is sent.
    case 1: return tcsSetParam(client, 15, 10000);
    case 2: return tcsSetParam(client, 15, 100000);
    case 3: return tcsSetParam(client, 15, 1000000);
    default: return TCS_RESULT_BAD_PARAM;
    }
}

TcsResult tcsSensorGetDeviceInfo(TcsHandle sensor, DeviceInfoRecord* out) {
    static_assert(sizeof(DeviceInfoRecord) == 48);
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HandleRequest request{sensor};
    DeviceInfoReply reply{};
    TcsResult result = transfer(TOV_FN_SENSOR_DEVICE_INFO, &request, &reply);
    if (result == TCS_RESULT_OK) std::memcpy(out, reply.info, sizeof(reply.info));
    else std::memset(out, 0, sizeof(*out));
    return result;
}

TcsResult tcsSetSymmetricKey(TcsHandle client, uint32_t keyIndex, uint32_t mode, uint32_t algorithm, const void* key,
                             uint32_t keyLength) {
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    if (key == nullptr) return TCS_RESULT_NULL_POINTER;
    // A null key is refused even when keyLength is 0; a length over 64 cannot fit the key field.
    if (keyLength > 64) return TCS_RESULT_BAD_PARAM;
    SymmetricKeyRequest request{};
    // The client handle travels in the field named sensor.
    request.sensor = client;
    request.keyIndex = keyIndex;
    request.mode = mode;
    request.algorithm = algorithm;
    std::memcpy(request.key, key, keyLength);
    request.keyLength = keyLength;
    ResultReply reply{};
    return transfer(TOV_FN_SET_SYMMETRIC_KEY, &request, &reply);
}

TcsResult tcsResetSymmetricKey(TcsHandle client, uint32_t keyIndex) {
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    return valueCall(TOV_FN_RESET_SYMMETRIC_KEY, client, keyIndex);
}

TcsResult tcsSensorStartTTAHandling(TcsHandle sensor) {
    // A zero handle gives INVALID_HANDLE here, unlike the sensor calls that answer
    // NULL_SENSOR_HANDLE.
    if (sensor == 0) return TCS_RESULT_INVALID_HANDLE;
    return handleOnly(TOV_FN_TTA_START, sensor);
}

TcsResult tcsSensorStopTTAHandling(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_INVALID_HANDLE;
    return handleOnly(TOV_FN_TTA_STOP, sensor);
}

// --- Power ----------------------------------------------------------------------------------------------------
TcsResult tcsSensorGetPowerPolicies(TcsHandle sensor, void* policies) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // policies is an 8-byte area written as two words: the service's values on success, zeros on
    // failure.
    if (policies == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HandleRequest request{sensor};
    TwoValueReply reply{};
    TcsResult result = transfer(TOV_FN_POWER_POLICIES_GET, &request, &reply);
    uint32_t values[2] = {0, 0};
    if (result == TCS_RESULT_OK) {
        values[0] = reply.first;
        values[1] = reply.second;
    }
    std::memcpy(policies, values, sizeof(values));
    return result;
}

TcsResult tcsSensorSetPowerPolicies(TcsHandle sensor, const void* policies) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (policies == nullptr) return TCS_RESULT_NULL_POINTER;
    TwoValueRequest request{};
    request.handle = sensor;
    // The 8 caller bytes land in first and second, which lie side by side at offsets 8 and 12.
    std::memcpy(&request.first, policies, 8);
    ResultReply reply{};
    return transfer(TOV_FN_POWER_POLICIES_SET, &request, &reply);
}

TcsResult tcsSensorSetPowerState(TcsHandle sensor, uint32_t state) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueCall(TOV_FN_POWER_STATE_SET, sensor, state);
}

TcsResult tcsSensorGetSelectiveSuspendTimeout(TcsHandle sensor, uint32_t* outTimeoutMs) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueOut(TOV_FN_SUSPEND_TIMEOUT_GET, sensor, outTimeoutMs);
}

TcsResult tcsSensorSetSelectiveSuspendTimeout(TcsHandle sensor, uint32_t timeoutMs) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueCall(TOV_FN_SUSPEND_TIMEOUT_SET, sensor, timeoutMs);
}

// The service takes one word: whether to enable; the policy is the sensor's one power policy.
TcsResult tcsSensorEnablePowerPolicy(TcsHandle sensor, uint32_t, uint32_t enable) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // The unnamed policy argument is not sent; valueCall carries only enable.
    return valueCall(TOV_FN_POWER_POLICY_ENABLE, sensor, enable);
}

TcsResult tcsSensorIsPowerPolicyEnabled(TcsHandle sensor, uint32_t, uint32_t* enabled) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // The unnamed policy argument is not sent; *enabled is 0 on failure.
    return valueOut(TOV_FN_POWER_POLICY_ENABLED, sensor, enabled);
}

// --- LED --------------------------------------------------------------------------------------------------------
TcsResult tcsSensorLEDConfig(TcsHandle sensor, uint32_t selector, LedConfigRecord* record) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (record == nullptr) return TCS_RESULT_NULL_POINTER;
    // A size of 0 becomes the default 12 and is written back into the caller's record.
    if (record->size == 0) record->size = kLedDefaultSize;
    // Checked before the copy, so no more than 24 record bytes are read.
    if (record->size > kLedBytes) return TCS_RESULT_BAD_PARAM;
    LedRequest request{};
    request.sensor = sensor;
    request.selector = selector;
    request.size = record->size;
    std::memcpy(request.bytes, record->bytes, record->size);
    ResultReply reply{};
    return transfer(TOV_FN_LED_CONFIG, &request, &reply);
}

TcsResult tcsSensorLEDGetConfig(TcsHandle sensor, uint32_t selector, LedConfigRecord* record) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (record == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // 0 is read as 12 for the copy, and the caller's size is left unchanged.
    uint32_t size = record->size == 0 ? kLedDefaultSize : record->size;
    if (size > kLedBytes) return TCS_RESULT_BAD_PARAM;
    LedRequest request{};
    request.sensor = sensor;
    request.selector = selector;
    request.size = record->size;
    LedGetReply reply{};
    TcsResult result = transfer(TOV_FN_LED_GET_CONFIG, &request, &reply);
    // Only size bytes of the 24 returned are copied out.
    if (result == TCS_RESULT_OK) std::memcpy(record->bytes, reply.bytes, size);
    return result;
}

TcsResult tcsSensorLoadDefaultLEDConfig(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // Loading the defaults sends a LedRequest with only the sensor set.
    LedRequest request{};
    request.sensor = sensor;
    ResultReply reply{};
    return transfer(TOV_FN_LED_LOAD_DEFAULT, &request, &reply);
}

TcsResult tcsSensorSaveLEDConfig(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // Saving sends a LedRequest with only the sensor set.
    LedRequest request{};
    request.sensor = sensor;
    ResultReply reply{};
    return transfer(TOV_FN_LED_SAVE, &request, &reply);
}

TcsResult tcsSensorLEDSetEvent(TcsHandle sensor, uint32_t ledEvent) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    LedRequest request{};
    request.sensor = sensor;
    // The event number travels in the selector field.
    request.selector = ledEvent;
    ResultReply reply{};
    return transfer(TOV_FN_LED_SET_EVENT, &request, &reply);
}

TcsResult tcsSensorIsLEDEnabled(uint32_t* outEnabled) {
    if (outEnabled == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    ValueReply reply{};
    // transferBare sends the function code with no request body.
    TcsResult result = transferBare(TOV_FN_LED_IS_ENABLED, &reply);
    *outEnabled = result == TCS_RESULT_OK ? reply.value : 0;
    return result;
}

TcsResult tcsSensorLEDEnable(uint32_t enable) {
    // The request is a single 4-byte word, the enable value, with no handle.
    uint32_t request = enable;
    ResultReply reply{};
    return transfer(TOV_FN_LED_ENABLE, &request, &reply);
}

// Each of these sends one fixed event number through tcsSensorLEDSetEvent.
TcsResult tcsSensorLEDReadyForSwipe(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 23); }
TcsResult tcsSensorLEDEnrollmentSwipeAccepted(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 24); }
TcsResult tcsSensorLEDEnrollmentSwipeRejected(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 25); }
TcsResult tcsSensorLEDSwipeAccepted(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 26); }
TcsResult tcsSensorLEDSwipeRejected(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 27); }
TcsResult tcsSensorLEDIdle(TcsHandle sensor) { return tcsSensorLEDSetEvent(sensor, 28); }

// --- Firmware image, identity, flags ------------------------------------------------------------------------
TcsResult tcsSensorProgramEFIImage(TcsHandle sensor, const uint8_t* data, uint32_t length, uint32_t erase) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    if (length > kEfiArea) return TCS_RESULT_BAD_PARAM;
    // The image is copied into a zeroed heap request of 262160 bytes; erase travels as the flag
    // word.
    std::unique_ptr<EfiRequest> request(new (std::nothrow) EfiRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->flag = erase;
    request->length = length;
    std::memcpy(request->image, data, length);
    ResultReply reply{};
    return transfer(TOV_FN_EFI_PROGRAM, request.get(), &reply);
}

TcsResult tcsSensorEraseEFIImage(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return handleOnly(TOV_FN_EFI_ERASE, sensor);
}

TcsResult tcsSensorGetUID(TcsHandle sensor, SensorUidRecord* out) {
    static_assert(sizeof(SensorUidRecord) == 20);
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HandleRequest request{sensor};
    UidReply reply{};
    TcsResult result = transfer(TOV_FN_SENSOR_UID, &request, &reply);
    // 20 bytes from first onward: first, second and the 16-byte uid.
    if (result == TCS_RESULT_OK) std::memcpy(out, &reply.first, sizeof(*out));
    return result;
}

TcsResult tcsSensorStartPrivilegedTransaction(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // Start and stop share one function code and differ only in the value word, 1 or 0.
    return valueCall(TOV_FN_PRIVILEGED_TRANSACTION, sensor, 1);
}

TcsResult tcsSensorStopPrivilegedTransaction(TcsHandle sensor) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueCall(TOV_FN_PRIVILEGED_TRANSACTION, sensor, 0);
}

TcsResult tcsSensorSetPbaFlag(TcsHandle sensor, uint8_t index, uint8_t value) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    TwoValueRequest request{};
    request.handle = sensor;
    // index and value are widened to 32-bit words.
    request.first = index;
    request.second = value;
    ResultReply reply{};
    return transfer(TOV_FN_PBA_FLAG_SET, &request, &reply);
}

TcsResult tcsSensorGetPbaFlag(TcsHandle sensor, uint8_t index, uint8_t* out) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    PbaGetRequest request{};
    request.sensor = sensor;
    request.flag = index;
    PbaGetReply reply{};
    TcsResult result = transfer(TOV_FN_PBA_FLAG_GET, &request, &reply);
    *out = result == TCS_RESULT_OK ? reply.value : 0;
    return result;
}

TcsResult tcsSensorGetEFIImageVersion(TcsHandle sensor, uint32_t* out) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueOut(TOV_FN_EFI_VERSION, sensor, out);
}

TcsResult tcsSensorSetCapturePurpose(TcsHandle sensor, uint32_t purpose) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    return valueCall(TOV_FN_CAPTURE_PURPOSE, sensor, purpose);
}

// --- Extended flows -----------------------------------------------------------------------------------------------
TcsResult tcsExEnrollUserEx(TcsHandle sensor, uint32_t option, TcsHandle appStorage, const SizedBuffer* userId,
                            uint32_t value, const TypedSizedBuffer* data, uint32_t flags, EventCallback callback,
                            void* context) {
    // A zero sensor is refused before the callback is listed.
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // The enrollment reports its progress for as long as it runs: the callback stays registered.
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(callback));
    const uint64_t userData = uint64_t(reinterpret_cast<uintptr_t>(context));
    callbackAdd(CallbackKind::Event, key, userData);
    TcsResult result = exFrameCall(TOV_FN_EX_ENROLL_USER, sensor, option, appStorage, userId, value, data, flags,
                                   callback, context);
    // A refused enrollment takes the pair off again; on success it stays listed after this call
    // returns.
    if (result != TCS_RESULT_OK) callbackRemove(CallbackKind::Event, key, userData);
    return result;
}

TcsResult tcsExEnrollUser(TcsHandle sensor, uint32_t option, TcsHandle appStorage, const SizedBuffer* userId,
                          uint32_t value, const TypedSizedBuffer* data, uint32_t flags, EventCallback callback,
                          void* context) {
    // The plain form refuses a null callback that the Ex form lets through.
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    return tcsExEnrollUserEx(sensor, option, appStorage, userId, value, data, flags, callback, context);
}

TcsResult tcsExIdentifyUser(TcsHandle sensor, uint32_t option, TcsHandle appStorage, uint32_t flags,
                            EventCallback callback, void* context) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // Identify sends no userId, so its area and length stay zero.
    return exForwardedCall(TOV_FN_EX_IDENTIFY_USER, sensor, option, appStorage, nullptr, flags, callback, context);
}

TcsResult tcsExVerifyUser(TcsHandle sensor, uint32_t option, TcsHandle appStorage, const SizedBuffer* userId,
                          uint32_t flags, EventCallback callback, void* context) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // Verify sends the caller's userId, bounded by putArea.
    return exForwardedCall(TOV_FN_EX_VERIFY_USER, sensor, option, appStorage, userId, flags, callback, context);
}

TcsResult tcsExEventsCB(void* handle, void* context, EventRecord* event) {
    // context is the ExForward that exFrameCall sent as user data; a null context or event is
    // refused without counting.
    auto* forward = static_cast<ExForward*>(context);
    if (forward == nullptr || event == nullptr) return TCS_RESULT_NULL_POINTER;
    // Counted before the caller's callback runs, so a long callback keeps exForwardedCall's quiet
    // clock from running.
    forward->forwarding += 1;
    TcsResult result = forward->callback != nullptr ? forward->callback(handle, forward->userData, event)
                                                    : TCS_RESULT_OK;
    // The flags are set after the caller's callback returned: once the waiter sees them, the
    // caller already has the outcome event.
    if (event->id == TOV_EVENT_IDENTIFIED_USER || event->id == TOV_EVENT_IDENTIFIED_USERS) {
        forward->identifiedSeen = 1;
    }
    if (event->id == TOV_EVENT_EX_IMAGE) forward->imageSeen = 1;
    // forwarded rises before forwarding falls, so a waiter sampling between the two still sees
    // activity.
    forward->forwarded += 1;
    forward->forwarding -= 1;
    return result;
}

TcsResult tcsCancelExOperation(TcsHandle sensor) {
    // A zero sensor answers ERROR and sends nothing.
    if (sensor == 0) return TCS_RESULT_ERROR;
    HandleRequest request{sensor};
    // Sent past the mutex, which the running extended call holds while it waits for its reply.
    tcsFPClientTransferCall(&gClientSystem, TOV_FN_EX_CANCEL, &request, sizeof(request), nullptr, 0, 0, 0);
    // Taking and releasing the mutex waits until the running extended call has let go of it;
    // failing to take it within mutexWaitMs is returned.
    TcsResult held = palMutexAcquire(gClientSystem.mutex, tov::client::detail::mutexWaitMs());
    if (held != TCS_RESULT_OK) return held;
    palMutexRelease(gClientSystem.mutex);
    return TCS_RESULT_OK;
}

TcsResult tcsExRemoveUserFinger(TcsHandle sensor, TcsHandle appStorage, const SizedBuffer* userId, uint32_t finger) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    // A userId is required here, unlike enrollment where it may be null.
    if (userId == nullptr) return TCS_RESULT_NULL_POINTER;
    std::unique_ptr<UserIdRequest> request(new (std::nothrow) UserIdRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->appStorage = appStorage;
    if (!putArea(request->userId, &request->length, userId)) return TCS_RESULT_BAD_PARAM;
    request->finger = finger;
    ResultReply reply{};
    return transfer(TOV_FN_EX_REMOVE_USER_FINGER, request.get(), &reply);
}

TcsResult tcsExGetEnrolledUserList(TcsHandle sensor, TcsHandle appStorage, uint32_t* outCount, OwnedBuffer** outUsers) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outCount == nullptr || outUsers == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    PairRequest request{sensor, appStorage};
    // User list entries are length, data at a stride of 4 + kArea, and the second call is made
    // even when the first count is 0.
    return twoCallList(TOV_FN_EX_USER_LIST_COUNT, TOV_FN_EX_USER_LIST, &request, sizeof(request), 4 + kArea, false,
                       true, outCount, outUsers);
}

TcsResult tcsExExportUserTemplates(TcsHandle sensor, TcsHandle appStorage, const SizedBuffer* userId,
                                   uint32_t* outCount, OwnedBuffer** outTemplates) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (userId == nullptr) return TCS_RESULT_NULL_POINTER;
    if (outCount == nullptr || outTemplates == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::unique_ptr<UserIdRequest> request(new (std::nothrow) UserIdRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->appStorage = appStorage;
    if (!putArea(request->userId, &request->length, userId)) return TCS_RESULT_BAD_PARAM;
    // Export entries are kind, length, data at a stride of 8 + kArea; a first count of 0 ends with
    // an empty list, and the request's finger stays zero.
    return twoCallList(TOV_FN_EX_EXPORT_COUNT, TOV_FN_EX_EXPORT, request.get(), sizeof(UserIdRequest), 8 + kArea, true,
                       false, outCount, outTemplates);
}

void tcsExFreeBufferList(OwnedBuffer* list, uint32_t count) {
    if (list == nullptr) return;
    // Frees count entries' data and then the array, all palRealMalloc blocks from twoCallList.
    for (uint32_t i = 0; i < count; ++i) palRealFree(list[i].data);
    palRealFree(list);
}

TcsResult tcsExEnrollAuthData(TcsHandle sensor, const SizedBuffer* first, const TypedSizedBuffer* second,
                              uint32_t value, const SizedBuffer* third, uint8_t** outData, uint32_t* outLength) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::unique_ptr<AuthDataRequest> request(new (std::nothrow) AuthDataRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // Any string over kArea ends the call with BAD_PARAM before anything is sent.
    TcsResult filled = fillAuthData(request.get(), sensor, first, second, value, third);
    if (filled != TCS_RESULT_OK) return filled;
    // The reply is result, length, data, handed out through lengthAndData.
    return lengthAndData(TOV_FN_EX_ENROLL_AUTH_DATA, request.get(), sizeof(AuthDataRequest), outData, outLength);
}

TcsResult tcsExGetAuthToken(TcsHandle sensor, const SizedBuffer* first, const TypedSizedBuffer* second,
                            uint32_t value, const SizedBuffer* third, const SizedBuffer* fourth, uint8_t** outData,
                            uint32_t* outLength) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // A plain zeroed byte block of kAuthTokenSize, since the fourth area does not fit the
    // AuthDataRequest record.
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[kAuthTokenSize]());
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::unique_ptr<AuthDataRequest> head(new (std::nothrow) AuthDataRequest{});
    if (head == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    TcsResult filled = fillAuthData(head.get(), sensor, first, second, value, third);
    if (filled != TCS_RESULT_OK) return filled;
    // Copies the filled AuthDataRequest without its trailing padding; the fourth length word and
    // area follow directly.
    std::memcpy(request.get(), head.get(), kAuthTokenFourth);
    if (fourth != nullptr) {
        // A null fourth leaves its length word and area zero.
        if (fourth->length > kArea) return TCS_RESULT_BAD_PARAM;
        std::memcpy(request.get() + kAuthTokenFourth, &fourth->length, 4);
        if (fourth->data != nullptr) std::memcpy(request.get() + kAuthTokenFourth + 4, fourth->data, fourth->length);
    }
    return lengthAndData(TOV_FN_EX_GET_AUTH_TOKEN, request.get(), kAuthTokenSize, outData, outLength);
}

TcsResult tcsExShareAuthData(TcsHandle sensor, TcsHandle handle, const SizedBuffer* first,
                             const TypedSizedBuffer* second, const SizedBuffer* third, const SizedBuffer* fourth,
                             uint8_t** outData, uint32_t* outLength) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::unique_ptr<ShareAuthRequest> request(new (std::nothrow) ShareAuthRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->handle = handle;
    // The four strings are put in order and the first one over kArea ends the call; those after it
    // are not put.
    if (!putArea(request->area1, &request->length1, first) ||
        !putTyped(request->area2, &request->kind2, &request->length2, second) ||
        !putArea(request->area3, &request->length3, third) || !putArea(request->area4, &request->length4, fourth)) {
        return TCS_RESULT_BAD_PARAM;
    }
    return lengthAndData(TOV_FN_EX_SHARE_AUTH_DATA, request.get(), sizeof(ShareAuthRequest), outData, outLength);
}

TcsResult tcsExEnrollTemplate(TcsHandle sensor, TcsHandle appStorage, const SizedBuffer* userId, uint32_t finger,
                              const TypedSizedBuffer* data, TcsHandle enrollTemplate) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    std::unique_ptr<EnrollTemplateRequest> request(new (std::nothrow) EnrollTemplateRequest{});
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->sensor = sensor;
    request->appStorage = appStorage;
    // userId and data may be null, giving zero lengths.
    if (!putArea(request->userId, &request->userIdLength, userId)) return TCS_RESULT_BAD_PARAM;
    request->finger = finger;
    if (!putTyped(request->data, &request->kind, &request->dataLength, data)) return TCS_RESULT_BAD_PARAM;
    request->enrollTemplate = enrollTemplate;
    ResultReply reply{};
    return transfer(TOV_FN_EX_ENROLL_TEMPLATE, request.get(), &reply);
}

TcsResult tcsExIdentifyImage(TcsHandle sensor, uint32_t option, TcsHandle appStorage, uint32_t flags, TcsHandle image,
                             uint32_t* outCount, IdentifiedUser** outUsers) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outCount == nullptr || outUsers == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::unique_ptr<uint8_t[]> packed;
    uint32_t packedSize = 0;
    // The image is packed first; a packing failure is returned as it is.
    TcsResult result = packImage(image, &packed, &packedSize);
    if (result != TCS_RESULT_OK) return result;
    // Layout: sensor at 0, option at 8, zero bytes 12 to 15, appStorage at 16, flags at 24, packed
    // size at 28, image from 32. A packed image of 1000 bytes gives 32 + 1000 + 7 = 1039 bytes,
    // the last 7 zero.
    uint64_t length = 32ull + packedSize + 7;
    if (length > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[length]());
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memcpy(request.get(), &sensor, 8);
    std::memcpy(request.get() + 8, &option, 4);
    std::memcpy(request.get() + 16, &appStorage, 8);
    std::memcpy(request.get() + 24, &flags, 4);
    std::memcpy(request.get() + 28, &packedSize, 4);
    std::memcpy(request.get() + 32, packed.get(), packedSize);
    void* reply = nullptr;
    uint32_t replyLength = 0;
    result = tcsFPClientTransferCallEx(&gClientSystem, TOV_FN_EX_IDENTIFY_IMAGE, request.get(), uint32_t(length),
                                       &reply, &replyLength, 0, 1);
    // From here the reply block is owned below and freed with palRealFree.
    if (result != TCS_RESULT_OK) return result;
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> owned(static_cast<uint8_t*>(reply),
                                                       [](uint8_t* block) { palRealFree(block); });
    // This reply carries its count before its result.
    if (replyLength < 8) return TCS_RESULT_SERVICE;
    uint32_t count;
    std::memcpy(&count, owned.get(), 4);
    std::memcpy(&result, owned.get() + 4, 4);
    if (result != TCS_RESULT_OK) return result;
    // The count must fit the bytes after the 8-byte head: 3 users need at least 8 + 3 ×
    // TOV_PACKED_IDENTIFIED_USER_SIZE bytes.
    if (count > (replyLength - 8) / TOV_PACKED_IDENTIFIED_USER_SIZE) return TCS_RESULT_BAD_PARAM;
    IdentifiedUser* users = nullptr;
    if (count != 0) {
        // Zeroed so tcsExFreeIdentifiedUsers can free all count entries after a failed unpack,
        // reached or not.
        users = static_cast<IdentifiedUser*>(palRealMalloc(uint32_t(count * sizeof(IdentifiedUser))));
        if (users == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memset(users, 0, count * sizeof(IdentifiedUser));
        for (uint32_t i = 0; i < count; ++i) {
            // Each packed user lies at a fixed stride after the head.
            TcsResult unpacked = tcsIdentifiedUserEventPackUnpack(
                &users[i], owned.get() + 8 + size_t(i) * TOV_PACKED_IDENTIFIED_USER_SIZE, 0);
            if (unpacked != TCS_RESULT_OK) {
                tcsExFreeIdentifiedUsers(users, count);
                return unpacked;
            }
        }
    }
    *outCount = count;
    *outUsers = users;
    return TCS_RESULT_OK;
}

void tcsExFreeIdentifiedUsers(IdentifiedUser* users, uint32_t count) {
    if (users == nullptr) return;
    // Each user is freed through tcsIdentifiedUserFree, then the array.
    for (uint32_t i = 0; i < count; ++i) tcsIdentifiedUserFree(&users[i]);
    palRealFree(users);
}

TcsResult tcsExVerifyImage(TcsHandle sensor, uint32_t option, TcsHandle appStorage, uint32_t flags,
                           const SizedBuffer* userId, TcsHandle image) {
    if (sensor == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    std::unique_ptr<uint8_t[]> packed;
    uint32_t packedSize = 0;
    TcsResult result = packImage(image, &packed, &packedSize);
    if (result != TCS_RESULT_OK) return result;
    // Layout: the same 32-byte head as identify, with the userId length at 28 and the full userId
    // area from 32 to 32800, then the packed size and image. A packed image of 1000 bytes gives
    // 32804 + 1000 + 3 = 35807 bytes.
    uint64_t length = 32804ull + packedSize + 3;
    if (length > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[length]());
    // Kept as the service's callers know it: this one request reports a failed allocation as 13.
    if (request == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::memcpy(request.get(), &sensor, 8);
    std::memcpy(request.get() + 8, &option, 4);
    std::memcpy(request.get() + 16, &appStorage, 8);
    std::memcpy(request.get() + 24, &flags, 4);
    // A null userId leaves its length and area zero.
    if (userId != nullptr) {
        if (userId->length > kArea) return TCS_RESULT_BAD_PARAM;
        std::memcpy(request.get() + 28, &userId->length, 4);
        if (userId->data != nullptr) std::memcpy(request.get() + 32, userId->data, userId->length);
    }
    // The packed size and image follow the full userId area, whatever the id's length.
    std::memcpy(request.get() + 32800, &packedSize, 4);
    std::memcpy(request.get() + 32804, packed.get(), packedSize);
    ResultReply reply{};
    result = tcsFPClientTransferCall(&gClientSystem, TOV_FN_EX_VERIFY_IMAGE, request.get(), uint32_t(length), &reply,
                                     sizeof(reply), 0, 1);
    return result != TCS_RESULT_OK ? result : reply.result;
}

// --- Answered here -------------------------------------------------------------------------------------------------
TcsResult tcsSensorNavigationStart(TcsHandle sensor) {
    // Answered locally without the service: NOT_IMPLEMENTED, after the zero-sensor check.
    return sensor == 0 ? TCS_RESULT_NULL_SENSOR_HANDLE : TCS_RESULT_NOT_IMPLEMENTED;
}
TcsResult tcsSensorNavigationStop(TcsHandle sensor) {
    return sensor == 0 ? TCS_RESULT_NULL_SENSOR_HANDLE : TCS_RESULT_NOT_IMPLEMENTED;
}
TcsResult tcsSensorNavigationSetConfig(TcsHandle sensor, const void*) {
    return sensor == 0 ? TCS_RESULT_NULL_SENSOR_HANDLE : TCS_RESULT_NOT_IMPLEMENTED;
}
TcsResult tcsSensorNavigationGetConfig(TcsHandle sensor, void*) {
    return sensor == 0 ? TCS_RESULT_NULL_SENSOR_HANDLE : TCS_RESULT_NOT_IMPLEMENTED;
}
// FIDO calls are answered locally with NOT_IMPLEMENTED.
TcsResult tcsFIDOCreateAuthData(void) { return TCS_RESULT_NOT_IMPLEMENTED; }
TcsResult tcsFIDOProvisionOtpSeed(void) { return TCS_RESULT_NOT_IMPLEMENTED; }
TcsResult tcsFIDOCreateHotpToken(void) { return TCS_RESULT_NOT_IMPLEMENTED; }

// 0 restores the default of 60000 ms.
void tovClientTestSetOutcomeWaitMs(uint32_t ms) { gOutcomeWaitMs = ms != 0 ? ms : kOutcomeWaitMs; }

}  // extern "C"
