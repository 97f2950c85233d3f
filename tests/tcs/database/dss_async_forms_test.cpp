// The asynchronous database calls against their synchronous twins: two identical host databases,
// each call made synchronously on the one and asynchronously on the other, must give the same
// result through the callback and leave both databases alike.
#include "tests/tcs/database/dss_service_fixture.h"

#include "platform/memory.h"
#include "tcs/database/dss_store.h"
#include "tcs/handle_map.h"

#include <functional>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// One of the two databases and the objects the calls act on.
struct World {
    std::string url;
    // Besides the existing use, spare is the slot of every case built with `none`. An open or
    // create-app-storage case therefore leaves its handle here, and the close or delete case that
    // follows acts on it.
    TcsHandle database = 0, spare = 0;  // spare: a second open of the same store, or an extra app storage
    // Filled by build. After the close and reopen there, user, templ and storage hold the first of
    // each kind as found in the store, not the handles that created them.
    TcsHandle app = 0, user = 0, templ = 0, storage = 0;
    // Zero until a Kept case stores a handle here. state reads them anyway, so while unset both
    // worlds print the same error text for them.
    TcsHandle newUser = 0, newTemplate = 0, newStorage = 0;
};

// The lengths build passes (3, 4, 2) are the full sizes of these blobs. Some cases write only the
// first 2 bytes of kNewBlob.
const Bytes kUserBlob = {1, 2, 3}, kTemplateBlob = {1, 9, 8, 7}, kStorageBlob = {4, 5}, kNewBlob = {6, 6, 6};

// Context handed to recordData for one read. A fresh one is made per case, so nothing carries over
// between cases.
struct DataCompletion {
    // Atomic because waitFor polls it while the callback may be writing it.
    std::atomic<int> calls{0};
    // Starts at 0xFFFF rather than 0 until the callback stores the real result.
    std::atomic<uint32_t> result{0xFFFF};
    // Not atomic. It is read only after calls shows the callback ran, and recordData increments
    // calls after filling it.
    Bytes bytes;
};

// Read callback: copies the delivered bytes into the DataCompletion, releases the delivered buffer
// itself, then records the result and counts the call.
TcsResult recordData(uint8_t* data, uint32_t length, TcsResult result, void* context) {
    auto* c = static_cast<DataCompletion*>(context);
    // On a failed read data may be null. bytes then stays empty, which matches the empty syncBytes
    // the test builds when the synchronous read gives no buffer.
    if (data != nullptr) c->bytes.assign(data, data + length);
    // The callback releases the buffer handed to it, after copying. The caller never frees
    // asynchronous read data.
    palRealFree(data);
    c->result = result;
    // Counted last, so a waiter that sees calls > 0 also sees bytes and result in place.
    c->calls++;
    return TCS_RESULT_OK;
}

// Fixture with two worlds. a_ always takes the synchronous call and b_ the asynchronous one;
// state() renders each so they can be compared as text.
class DssAsyncForms : public DssServiceTest {
protected:
    // Formats and opens a store at w.url, then fills app storage "APP". It gets one user with blob
    // 1 = kUserBlob, one template with blob 1 = kTemplateBlob, and one storage with blob 1 =
    // kStorageBlob. It then closes and reopens the app storage so the handles come from the store.
    void build(World& w, const char* name) {
        w.url = "file://" + dir_ + "/" + name + ".img";
        // Formatting first gives each world an empty store at its URL before anything is created.
        ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, w.url.c_str()), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseOpenA(client_, w.url.c_str(), &w.database), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateAppStorage(w.database, "APP", 0, &w.app), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateUser(w.app, &w.user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetUserData(w.user, 1, kUserBlob.data(), 3), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateTemplate(w.user, &w.templ), TCS_RESULT_OK);
        // The template blob is written raw through the record, so the raw read in blob() returns
        // all four bytes. The second test checks this at its end.
        ASSERT_EQ(_tcsDatabaseSetTemplateDataSync(record<DssTemplate>(w.templ), 1, kTemplateBlob.data(), 4),
                  TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateStorage(w.app, &w.storage), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetStorageData(w.storage, 1, kStorageBlob.data(), 2), TCS_RESULT_OK);
        // Written to the store, and open again as a caller finds them there.
        ASSERT_EQ(tcsDatabaseCloseAppStorage(w.app), TCS_RESULT_OK);
        // Creating "APP" again after the close is how the stored app storage is reached here. The
        // three OpenFirst calls then overwrite user, templ and storage with the objects found in
        // it.
        ASSERT_EQ(tcsDatabaseCreateAppStorage(w.database, "APP", 0, &w.app), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseOpenFirstUser(w.app, &w.user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseOpenFirstTemplate(w.user, &w.templ), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseOpenFirstStorage(w.app, &w.storage), TCS_RESULT_OK);
    }

    // Resolves a handle to its record by trying the user, template and storage types in turn. It
    // returns the first non-null fetch cast to T*, or nullptr for 0 or a handle of none of these
    // types. T is not checked against the type that matched.
    template <class T>
    static T* record(TcsHandle handle) {
        for (HandleType type : {TCS_HANDLE_TYPE_USER, TCS_HANDLE_TYPE_DB_TEMPLATE, TCS_HANDLE_TYPE_STORAGE}) {
            void* out = nullptr;
            // The fetch's own result is ignored; only whether out was filled decides.
            _tcsSafeHandleFetch(handle, type, &out);
            if (out != nullptr) return static_cast<T*>(out);
        }
        return nullptr;
    }

    // A blob as "bytes" or "!code"; templates raw, format byte included.
    static std::string blob(TcsHandle object, uint32_t id, int kind) {
        // The kind selects the read: 0 user data, 1 template data read raw through the record, 2
        // storage data.
        uint8_t* data = nullptr;
        uint32_t length = 0;
        TcsResult r = kind == 0   ? tcsDatabaseGetUserData(object, id, &data, &length)
                      : kind == 1 ? _tcsDatabaseGetTemplateDataSync(record<DssTemplate>(object), id, &data, &length)
                                  : tcsDatabaseGetStorageData(object, id, &data, &length);
        // A template handle that resolves to no record always yields the invalid-template-handle
        // code, whatever the raw read gives for nullptr. An unset or deleted newTemplate therefore
        // prints the same text in both worlds.
        if (kind == 1 && record<DssTemplate>(object) == nullptr) r = TCS_RESULT_INVALID_TEMPLATE_HANDLE;
        // On success the bytes become the string, e.g. kStorageBlob gives the two chars 4 and 5.
        // On failure the text is "!" followed by the decimal result code.
        std::string out = r == TCS_RESULT_OK ? std::string(data, data + length) : "!" + std::to_string(r);
        // Reached on both paths, so a buffer from a successful read is always released.
        tcsBufferFree(data);
        return out;
    }
    // What the world holds, seen through its handles and the user count; the same text for both
    // worlds when they are alike.
    static std::string state(const World& w) {
        // The count call's own result code is part of the text, so a failing count shows up rather
        // than a bare number.
        uint32_t count = 0;
        const TcsResult counted = tcsDatabaseGetUserCount(w.app, &count);
        std::string out = "users " + std::to_string(counted) + ":" + std::to_string(count);
        // User blobs 1 and 2 of both the built user and the new one. 2 is the id the set-user-data
        // cases write.
        for (TcsHandle user : {w.user, w.newUser}) out += " u[" + blob(user, 1, 0) + "|" + blob(user, 2, 0) + "]";
        for (TcsHandle t : {w.templ, w.newTemplate}) {
            // Template ids 1 to 3 are read because the record-form set case writes id 3.
            out += " t[" + blob(t, 1, 1) + "|" + blob(t, 2, 1) + "|" + blob(t, 3, 1) + "]";
        }
        // Storage blobs 1 and 2: build writes 1 and the set-storage-data case writes 2.
        for (TcsHandle s : {w.storage, w.newStorage}) out += " s[" + blob(s, 1, 2) + "|" + blob(s, 2, 2) + "]";
        return out;
    }

    // a_ receives every synchronous call and b_ every asynchronous one. Each keeps its own
    // handles.
    World a_, b_;
};

// Calls whose callback carries a value: a new handle (kept in the world), the object acted on, a
// count, or 0.
TEST_F(DssAsyncForms, ValueCallbacksGiveTheSynchronousResult) {
    build(a_, "a");
    build(b_, "b");
    // Built alike, so the worlds must print the same before the first case. Every case is then
    // checked against that.
    ASSERT_EQ(state(a_), state(b_));
    const std::vector<uint16_t> wideA(a_.url.begin(), a_.url.end()), wideB(b_.url.begin(), b_.url.end());
    // What the callback's value is checked against. Kept is a new handle, non-zero exactly when
    // the synchronous call gave one. ActedOn is the handle in b_'s slot. Count is the synchronous
    // count. None is 0.
    enum class Value { None, Kept, ActedOn, Count };
    struct Case {
        const char* what;
        std::function<TcsResult(World&, TcsHandle*)> sync;
        std::function<TcsResult(World&, DssCompletionCallback, void*)> async;
        Value value;
        std::function<TcsHandle&(World&)> slot;  // where a new handle is kept, or the object acted on
    };
    // Default slot: spare, for cases whose handle is only needed by the next case, or not at all.
    auto none = [](World& w) -> TcsHandle& { return w.spare; };
    // Order matters. Each case runs on what the earlier ones left, in both worlds alike. For
    // example, "create app storage" keeps OTHER in spare, the next case counts its users, and the
    // following two delete and close it.
    const Case cases[] = {
        {"open", [&](World& w, TcsHandle* out) { return tcsDatabaseOpenA(client_, w.url.c_str(), out); },
         [&](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenAsyncA(client_, w.url.c_str(), cb, c); },
         Value::Kept, none},
        {"close", [](World& w, TcsHandle*) { return tcsDatabaseClose(w.spare); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseAsync(w.spare, cb, c); }, Value::None,
         none},
        {"open, 16-bit URL",
         [&](World& w, TcsHandle* out) {
             // Each 8-bit char is widened by value, then a 0 is appended. The W call gets only a
             // pointer and needs the terminator.
             std::vector<uint16_t> url(w.url.begin(), w.url.end());
             url.push_back(0);
             return tcsDatabaseOpenW(client_, url.data(), out);
         },
         [&](World& w, DssCompletionCallback cb, void* c) {
             std::vector<uint16_t> url(w.url.begin(), w.url.end());
             url.push_back(0);
             return tcsDatabaseOpenAsyncW(client_, url.data(), cb, c);
         },
         Value::Kept, none},
        {"close again", [](World& w, TcsHandle*) { return tcsDatabaseClose(w.spare); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseAsync(w.spare, cb, c); }, Value::None,
         none},
        {"create app storage", [](World& w, TcsHandle* out) { return tcsDatabaseCreateAppStorage(w.database, "OTHER", 0, out); },
         [](World& w, DssCompletionCallback cb, void* c) {
             return tcsDatabaseCreateAppStorageAsync(w.database, "OTHER", 0, cb, c);
         },
         Value::Kept, none},
        {"user count of the new app storage", [](World& w, TcsHandle* out) {
             // Starts at 7, not 0, so an untouched output is not mistaken for an empty app
             // storage. The count is widened into the TcsHandle output to fit the shared
             // signature.
             uint32_t count = 7;
             // spare here is the OTHER app storage kept by the case before.
             const TcsResult r = tcsDatabaseGetUserCount(w.spare, &count);
             *out = count;
             return r;
         },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseGetUserCountAsync(w.spare, cb, c); },
         Value::Count, none},
        {"delete app storage", [](World& w, TcsHandle*) { return tcsDatabaseDeleteAppStorage(w.spare); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteAppStorageAsync(w.spare, cb, c); },
         Value::ActedOn, none},
        {"close app storage", [](World& w, TcsHandle*) { return tcsDatabaseCloseAppStorage(w.spare); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseAppStorageAsync(w.spare, cb, c); },
         Value::None, none},
        {"user count", [](World& w, TcsHandle* out) {
             // Same count, on the APP storage built by build().
             uint32_t count = 7;
             const TcsResult r = tcsDatabaseGetUserCount(w.app, &count);
             *out = count;
             return r;
         },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseGetUserCountAsync(w.app, cb, c); },
         Value::Count, none},
        {"create user", [](World& w, TcsHandle* out) { return tcsDatabaseCreateUser(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCreateUserAsync(w.app, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newUser; }},
        {"set user data", [](World& w, TcsHandle*) { return tcsDatabaseSetUserData(w.newUser, 2, kNewBlob.data(), 3); },
         [](World& w, DssCompletionCallback cb, void* c) {
             // Writes blob 2 of the new user with the 3 bytes of kNewBlob. The callback value must
             // be that user.
             return tcsDatabaseSetUserDataAsync(w.newUser, 2, kNewBlob.data(), 3, cb, c);
         },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newUser; }},
        {"set user data again", [](World& w, TcsHandle*) { return tcsDatabaseSetUserData(w.newUser, 2, kNewBlob.data(), 3); },
         [](World& w, DssCompletionCallback cb, void* c) {
             // Repeats the same id. Whatever the store answers, both forms must agree and leave
             // the worlds alike.
             return tcsDatabaseSetUserDataAsync(w.newUser, 2, kNewBlob.data(), 3, cb, c);
         },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newUser; }},
        {"set user data, blob 0", [](World& w, TcsHandle*) { return tcsDatabaseSetUserData(w.newUser, 0, kNewBlob.data(), 3); },
         [](World& w, DssCompletionCallback cb, void* c) {
             // Blob id 0. If the asynchronous form refuses before queuing, the loop only compares
             // that code with the synchronous one.
             return tcsDatabaseSetUserDataAsync(w.newUser, 0, kNewBlob.data(), 3, cb, c);
         },
         Value::None, none},
        {"delete user data", [](World& w, TcsHandle*) { return tcsDatabaseDeleteUserData(w.user, 1); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteUserDataAsync(w.user, 1, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.user; }},
        {"delete missing user data", [](World& w, TcsHandle*) { return tcsDatabaseDeleteUserData(w.user, 1); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteUserDataAsync(w.user, 1, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.user; }},
        {"close user", [](World& w, TcsHandle*) { return tcsDatabaseCloseUser(w.newUser); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseUserAsync(w.newUser, cb, c); },
         Value::None, none},
        {"open first user", [](World& w, TcsHandle* out) { return tcsDatabaseOpenFirstUser(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenFirstUserAsync(w.app, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newUser; }},
        {"open next user past the last", [](World& w, TcsHandle* out) { return tcsDatabaseOpenNextUser(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenNextUserAsync(w.app, cb, c); },
         Value::None, none},
        {"create template", [](World& w, TcsHandle* out) { return tcsDatabaseCreateTemplate(w.user, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCreateTemplateAsync(w.user, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newTemplate; }},
        {"set template data",
         [](World& w, TcsHandle*) {
             // The synchronous side writes through the record resolved from the handle; the
             // asynchronous side passes the handle itself.
             return _tcsDatabaseSetTemplateDataSync(record<DssTemplate>(w.newTemplate), 2, kNewBlob.data(), 3);
         },
         [](World& w, DssCompletionCallback cb, void* c) {
             return tcsDatabaseSetTemplateDataAsync(w.newTemplate, 2, kNewBlob.data(), 3, cb, c);
         },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newTemplate; }},
        {"set template data on the record",
         [](World& w, TcsHandle*) {
             // Id 3 with only the first 2 bytes of kNewBlob. state() reads template id 3 to show
             // the result.
             return _tcsDatabaseSetTemplateDataSync(record<DssTemplate>(w.newTemplate), 3, kNewBlob.data(), 2);
         },
         [](World& w, DssCompletionCallback cb, void* c) {
             return _tcsDatabaseSetTemplateDataAsync(record<DssTemplate>(w.newTemplate), 3, kNewBlob.data(), 2, cb, c);
         },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newTemplate; }},
        {"set template data on no record",
         [](World&, TcsHandle*) { return _tcsDatabaseSetTemplateDataSync(nullptr, 3, kNewBlob.data(), 2); },
         [](World&, DssCompletionCallback cb, void* c) {
             // No record on either side. If the call queues, the callback's value must be 0.
             return _tcsDatabaseSetTemplateDataAsync(nullptr, 3, kNewBlob.data(), 2, cb, c);
         },
         Value::None, none},
        {"delete template data", [](World& w, TcsHandle*) { return tcsDatabaseDeleteTemplateData(w.templ, 1); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteTemplateDataAsync(w.templ, 1, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.templ; }},
        {"close template", [](World& w, TcsHandle*) { return tcsDatabaseCloseTemplate(w.newTemplate); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseTemplateAsync(w.newTemplate, cb, c); },
         Value::None, none},
        {"open first template", [](World& w, TcsHandle* out) { return tcsDatabaseOpenFirstTemplate(w.user, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenFirstTemplateAsync(w.user, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newTemplate; }},
        {"open next template", [](World& w, TcsHandle* out) { return tcsDatabaseOpenNextTemplate(w.user, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenNextTemplateAsync(w.user, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.spare; }},
        {"open next template past the last", [](World& w, TcsHandle* out) { return tcsDatabaseOpenNextTemplate(w.user, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenNextTemplateAsync(w.user, cb, c); },
         Value::None, none},
        {"delete template", [](World& w, TcsHandle*) { return tcsDatabaseDeleteTemplate(w.newTemplate); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteTemplateAsync(w.newTemplate, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newTemplate; }},
        {"create storage", [](World& w, TcsHandle* out) { return tcsDatabaseCreateStorage(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCreateStorageAsync(w.app, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newStorage; }},
        {"set storage data", [](World& w, TcsHandle*) { return tcsDatabaseSetStorageData(w.newStorage, 2, kNewBlob.data(), 3); },
         [](World& w, DssCompletionCallback cb, void* c) {
             // Blob 2 of the new storage. The callback value must be newStorage in b_.
             return tcsDatabaseSetStorageDataAsync(w.newStorage, 2, kNewBlob.data(), 3, cb, c);
         },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newStorage; }},
        {"delete storage data", [](World& w, TcsHandle*) { return tcsDatabaseDeleteStorageData(w.storage, 1); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteStorageDataAsync(w.storage, 1, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.storage; }},
        {"close storage", [](World& w, TcsHandle*) { return tcsDatabaseCloseStorage(w.newStorage); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseCloseStorageAsync(w.newStorage, cb, c); },
         Value::None, none},
        {"open first storage", [](World& w, TcsHandle* out) { return tcsDatabaseOpenFirstStorage(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenFirstStorageAsync(w.app, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.newStorage; }},
        {"open next storage", [](World& w, TcsHandle* out) { return tcsDatabaseOpenNextStorage(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenNextStorageAsync(w.app, cb, c); },
         Value::Kept, [](World& w) -> TcsHandle& { return w.spare; }},
        {"open next storage past the last", [](World& w, TcsHandle* out) { return tcsDatabaseOpenNextStorage(w.app, out); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseOpenNextStorageAsync(w.app, cb, c); },
         Value::None, none},
        {"delete storage", [](World& w, TcsHandle*) { return tcsDatabaseDeleteStorage(w.newStorage); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteStorageAsync(w.newStorage, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newStorage; }},
        {"delete user", [](World& w, TcsHandle*) { return tcsDatabaseDeleteUser(w.newUser); },
         [](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseDeleteUserAsync(w.newUser, cb, c); },
         Value::ActedOn, [](World& w) -> TcsHandle& { return w.newUser; }},
        {"erase", [&](World& w, TcsHandle*) { return tcsDatabaseEraseDatabase(client_, w.database); },
         [&](World& w, DssCompletionCallback cb, void* c) { return tcsDatabaseEraseDatabaseAsync(client_, w.database, cb, c); },
         Value::None, none},
        {"format", [&](World& w, TcsHandle*) { return tcsDatabaseFormatDatabaseA(client_, w.url.c_str()); },
         [&](World& w, DssCompletionCallback cb, void* c) {
             // Formats the store of each world while its handles stay in the world. The state
             // comparison after it shows both worlds end alike.
             return tcsDatabaseFormatDatabaseAsyncA(client_, w.url.c_str(), cb, c);
         },
         Value::None, none},
        {"format, 16-bit URL",
         [&](World& w, TcsHandle*) {
             // Same widening and terminator as the 16-bit open case.
             std::vector<uint16_t> url(w.url.begin(), w.url.end());
             url.push_back(0);
             return tcsDatabaseFormatDatabaseW(client_, url.data());
         },
         [&](World& w, DssCompletionCallback cb, void* c) {
             std::vector<uint16_t> url(w.url.begin(), w.url.end());
             url.push_back(0);
             return tcsDatabaseFormatDatabaseAsyncW(client_, url.data(), cb, c);
         },
         Value::None, none},
    };
    // Each case runs synchronously on a_ and asynchronously on b_. The callback's count, result
    // and value are checked, then the worlds are compared.
    for (const Case& c : cases) {
        // Failures inside the loop are labelled with the case name.
        SCOPED_TRACE(c.what);
        // Stays 0 for cases whose synchronous form writes no output, which is what the None and
        // Kept checks rely on.
        TcsHandle syncValue = 0;
        const TcsResult syncResult = c.sync(a_, &syncValue);
        // A fresh completion per case, so calls and value from an earlier case cannot leak in.
        DssCompletion done;
        // recordDssCompletion fills done when the work finishes.
        const TcsResult queued = c.async(b_, recordDssCompletion, &done);
        if (queued != TCS_RESULT_OK) {
            // Refused before anything was queued, with the code the twin gives.
            EXPECT_EQ(queued, syncResult);
            // A case that yields a new handle is expected to queue, never to be refused up front.
            EXPECT_NE(c.value, Value::Kept);
            continue;
        }
        // If waitFor reports false, the ASSERT ends the test here.
        ASSERT_TRUE(waitFor([&] { return done.calls.load() > 0; }));
        // Exactly one callback per queued call.
        EXPECT_EQ(done.calls.load(), 1);
        EXPECT_EQ(done.result.load(), syncResult);
        switch (c.value) {
            case Value::Kept:
                // Handles from two stores are not compared by value, only whether each side got
                // one.
                EXPECT_EQ(syncValue != 0, done.value.load() != 0);
                // Each world keeps its own new handle, so later cases act on it. For example,
                // "create user" puts a_'s user in a_.newUser and b_'s in b_.newUser.
                c.slot(a_) = syncValue;
                c.slot(b_) = done.value.load();
                break;
            // The callback names the object the call was made on, read from b_'s slot before any
            // update.
            case Value::ActedOn: EXPECT_EQ(done.value.load(), c.slot(b_)); break;
            // Compared as numbers, e.g. both 1 if the app storage holds only build's user.
            case Value::Count: EXPECT_EQ(done.value.load(), syncValue); break;
            case Value::None: EXPECT_EQ(done.value.load(), 0u); break;
        }
        // Compared after every case, so a divergence is reported at the case that caused it.
        EXPECT_EQ(state(a_), state(b_));
    }
}

// Reads: the callback hands over the blob as stored, what the synchronous read returns (a template
// blob with its format byte, which the plain synchronous read takes off).
TEST_F(DssAsyncForms, DataCallbacksHandOverTheStoredBlob) {
    // One world is enough here: each read is made twice on a_, and reads leave the store
    // unchanged.
    build(a_, "a");
    struct Case {
        const char* what;
        std::function<TcsResult(uint8_t**, uint32_t*)> sync;
        std::function<TcsResult(DssDataCallback, void*)> async;
    };
    const Case cases[] = {
        {"user data", [&](uint8_t** d, uint32_t* n) { return tcsDatabaseGetUserData(a_.user, 1, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetUserDataAsync(a_.user, 1, cb, c); }},
        {"template data",
         [&](uint8_t** d, uint32_t* n) { return _tcsDatabaseGetTemplateDataSync(record<DssTemplate>(a_.templ), 1, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetTemplateDataAsync(a_.templ, 1, cb, c); }},
        {"template data through the record",
         [&](uint8_t** d, uint32_t* n) { return _tcsDatabaseGetTemplateDataSync(record<DssTemplate>(a_.templ), 1, d, n); },
         [&](DssDataCallback cb, void* c) { return _tcsDatabaseGetTemplateDataAsync(record<DssTemplate>(a_.templ), 1, cb, c); }},
        {"template data of no record", [&](uint8_t** d, uint32_t* n) { return _tcsDatabaseGetTemplateDataSync(nullptr, 1, d, n); },
         [&](DssDataCallback cb, void* c) { return _tcsDatabaseGetTemplateDataAsync(nullptr, 1, cb, c); }},
        {"storage data", [&](uint8_t** d, uint32_t* n) { return tcsDatabaseGetStorageData(a_.storage, 1, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetStorageDataAsync(a_.storage, 1, cb, c); }},
        {"missing user data", [&](uint8_t** d, uint32_t* n) { return tcsDatabaseGetUserData(a_.user, 5, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetUserDataAsync(a_.user, 5, cb, c); }},
        {"missing template data",
         [&](uint8_t** d, uint32_t* n) { return _tcsDatabaseGetTemplateDataSync(record<DssTemplate>(a_.templ), 5, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetTemplateDataAsync(a_.templ, 5, cb, c); }},
        {"missing storage data", [&](uint8_t** d, uint32_t* n) { return tcsDatabaseGetStorageData(a_.storage, 5, d, n); },
         [&](DssDataCallback cb, void* c) { return tcsDatabaseGetStorageDataAsync(a_.storage, 5, cb, c); }},
    };
    // Each read is made synchronously and asynchronously on the same object; result and bytes must
    // match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        const TcsResult syncResult = c.sync(&data, &length);
        // Copied before freeing. A null buffer gives empty bytes, matching what recordData keeps
        // when it receives none.
        const Bytes syncBytes = data != nullptr ? Bytes(data, data + length) : Bytes{};
        // Synchronous buffers are released here; asynchronous ones inside recordData.
        tcsBufferFree(data);
        DataCompletion done;
        const TcsResult queued = c.async(recordData, &done);
        // A call refused before queuing, such as a null-record read if it is refused, must carry
        // the synchronous code.
        if (queued != TCS_RESULT_OK) {
            EXPECT_EQ(queued, syncResult);
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return done.calls.load() > 0; }));
        // The result must match the synchronous read, whether success or a missing-id code.
        EXPECT_EQ(done.result.load(), syncResult);
        EXPECT_EQ(done.bytes, syncBytes);
    }
    // After all the reads, template blob 1 still reads raw as written, so no read altered it.
    EXPECT_EQ(blob(a_.templ, 1, 1), std::string(kTemplateBlob.begin(), kTemplateBlob.end()));
}

// Template data written with a callback and waited for, as the extended store files a record: the
// bytes are stored as given, so a plain-format blob reads back through the synchronous read without
// its format byte, and the data was not copied: it is read only until the callback.
TEST_F(DssAsyncForms, TemplateDataWrittenWithACallbackReadsBack) {
    build(a_, "a");
    TcsHandle templ = 0;
    ASSERT_EQ(tcsDatabaseCreateTemplate(a_.user, &templ), TCS_RESULT_OK);
    // On the heap so it can be released only after the callback. The data is not copied, so it
    // must stay valid until then.
    auto* framed = static_cast<uint8_t*>(palRealMalloc(5));
    // The plain-format marker, then four payload bytes.
    const uint8_t bytes[] = {DSS_TEMPLATE_FORMAT_PLAIN, 0x10, 0x20, 0x30, 0x40};
    std::memcpy(framed, bytes, sizeof bytes);
    DssCompletion done;
    ASSERT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 1, framed, 5, recordDssCompletion, &done), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return done.calls.load() > 0; }));
    // Released only once the callback has run.
    palRealFree(framed);
    EXPECT_EQ(done.result.load(), TCS_RESULT_OK);
    // The callback value is the template written.
    EXPECT_EQ(done.value.load(), templ);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The handle-form synchronous read drops the format byte: 5 bytes written, 4 read back.
    ASSERT_EQ(tcsDatabaseGetTemplateData(templ, 1, &data, &length), TCS_RESULT_OK);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0x10, 0x20, 0x30, 0x40}));
    tcsBufferFree(data);
    // The same id again: the callback carries the store's refusal.
    DssCompletion again;
    // The stack array stays in scope until the wait below returns.
    ASSERT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 1, bytes, 5, recordDssCompletion, &again), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return again.calls.load() > 0; }));
    EXPECT_EQ(again.result.load(), TCS_RESULT_DATA_ID_EXISTS);
    // Checked before anything is queued.
    EXPECT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 0, bytes, 5, recordDssCompletion, &again), TCS_RESULT_BAD_PARAM);
    // Null data.
    EXPECT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 1, nullptr, 5, recordDssCompletion, &again), TCS_RESULT_NULL_POINTER);
    // Zero length.
    EXPECT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 1, bytes, 0, recordDssCompletion, &again), TCS_RESULT_BAD_PARAM);
    // No callback to deliver to.
    EXPECT_EQ(tcsDatabaseSetTemplateDataAsync(templ, 1, bytes, 5, nullptr, nullptr), TCS_RESULT_BAD_PARAM);
    // 999 came from no create call in this test.
    EXPECT_EQ(tcsDatabaseSetTemplateDataAsync(999, 1, bytes, 5, recordDssCompletion, &again),
              TCS_RESULT_INVALID_TEMPLATE_HANDLE);
    // Still 1, from the duplicate-id write: none of the refused calls queued a callback.
    EXPECT_EQ(again.calls.load(), 1);
}

}  // namespace
