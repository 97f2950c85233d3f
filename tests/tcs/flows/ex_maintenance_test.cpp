// Removing fingers and users, restoring a sensor's database from a backup, cancelling a capture and
// taking the matcher accuracy from the sensor's features storage, on the stack with the virtual
// sensor.
#include "tests/tcs/flows/ex_flows_fixture.h"

#include "tcs/flashfs/xtfs_mirror.h"
#include "tcs/sensorctl/protocol/template_cache.h"

#include <atomic>

namespace {

class ExMaintenance : public ExFlowsStack {
protected:
    // Must be set before start(): start() reads it both to install the test clock and to start the
    // clock's keeper, so setting it later would leave the machine's clock running.
    ExMaintenance() { clockStandsButForCaptures_ = true; }
};

// Alice gets fingers 1, 2 and 3, and bob gets 4 and 5; the steps then walk alice from three
// templates down to none, which also takes her user record.
TEST_F(ExMaintenance, RemovingTheLastFingerRemovesTheUser) {
    start();
    const TcsHandle app = fileStorage("db.img");
    const Bytes alice = bytesOf("alice"), bob = bytesOf("bob"), carol = bytesOf("carol");
    for (uint32_t finger : {1u, 2u, 3u}) ASSERT_EQ(enroll(app, alice, finger), TCS_RESULT_OK);
    for (uint32_t finger : {4u, 5u}) ASSERT_EQ(enroll(app, bob, finger), TCS_RESULT_OK);
    const SizedBuffer a = sized(alice), b = sized(bob), c = sized(carol);

    // Finger 5 is bob's, so the lookup is by this user only: the call fails and alice keeps all
    // three templates.
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &a, 5), TCS_RESULT_TEMPLATE_DOESNT_EXIST);
    EXPECT_EQ(fingers(app, alice), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &a, 2), TCS_RESULT_OK);
    EXPECT_EQ(fingers(app, alice), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &a, 1), TCS_RESULT_OK);
    // This removes alice's last template, so her user record goes with it and only bob remains in
    // the storage.
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &a, 3), TCS_RESULT_OK);
    EXPECT_EQ(userIds(app), std::vector<Bytes>{bob});
    // The same call as just before now gets a different code, because the user itself no longer
    // exists.
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &a, 3), TCS_RESULT_USER_DOESNT_EXIST);

    // Finger 11 is the whole user.
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &b, TCS_EX_WHOLE_USER), TCS_RESULT_OK);
    EXPECT_TRUE(userIds(app).empty());

    ASSERT_EQ(enroll(app, carol, 1), TCS_RESULT_OK);
    // Each missing argument has its own code: a zero sensor handle, a zero app storage and a null
    // id. Carol's single template survives all three calls.
    EXPECT_EQ(tcsExRemoveUserFinger(0, app, &c, 1), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, 0, &c, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, nullptr, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(fingers(app, carol), (std::vector<uint32_t>{1}));
}

// The sensor's decrypted copy of a removed template goes with it, and so does an identification
// context that names the user removed.
TEST_F(ExMaintenance, RemovalDropsWhatTheSensorCachedOfIt) {
    // The secure sensor wraps templates and keeps decrypted copies of them. Those copies are
    // looked up by two MD5 digests: one of the app storage name and one of the packed record.
    start(true);
    const TcsHandle app = fileStorage("db.img");
    const Bytes alice = bytesOf("alice");
    for (uint32_t finger : {1u, 2u}) ASSERT_EQ(enroll(app, alice, finger), TCS_RESULT_OK);
    const std::vector<Bytes> stored = storedTemplates(app, alice);
    ASSERT_EQ(stored.size(), 2u);
    ScsSensor* control = sensorRecord()->sensorControlSensor;
    // Digest id 2 is MD5, so this is the 16-byte key for the storage named "APP".
    const Bytes name = digestOf(bytesOf("APP"), 2);
    auto cached = [&](const Bytes& record) {
        // The first byte of a stored record is its format byte, so only the packed record after it
        // is digested, matching the key the sensor uses.
        const Bytes digest = digestOf(Bytes(record.begin() + 1, record.end()), 2);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        const TcsResult result = scsSensorGetDecTemplate(control, name.data(), digest.data(), &data, &length, nullptr,
                                                         nullptr, nullptr);
        // Only whether the lookup succeeded matters; the returned copy is released at once.
        palRealFree(data);
        return result == TCS_RESULT_OK;
    };
    ASSERT_TRUE(cached(stored[0])) << "the store's read-back decrypted it";
    ASSERT_TRUE(cached(stored[1]));

    const SizedBuffer id = sized(alice);
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &id, 1), TCS_RESULT_OK);
    EXPECT_FALSE(cached(stored[0]));
    EXPECT_TRUE(cached(stored[1]));
    // Fetching the context now shows one exists before the last removal, so the failure later can
    // be put down to that removal.
    uint8_t context[128];
    EXPECT_EQ(scsSensorGetLastIdentificationCtx(control, context, sizeof context), TCS_RESULT_OK);
    // Finger 2 is alice's last, so this call removes the user and must also drop the context that
    // names her.
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &id, 2), TCS_RESULT_OK);
    EXPECT_FALSE(cached(stored[1]));
    EXPECT_TRUE(userIds(app).empty());
    EXPECT_NE(scsSensorGetLastIdentificationCtx(control, context, sizeof context), TCS_RESULT_OK)
        << "the context named the user removed";
}

// Enrollment refuses a second template of a finger, the database calls do not. Removing a finger
// the user holds twice removes the first of its templates only; the second and the user's other
// finger stay byte for byte, and so does the user until the finger is gone.
TEST_F(ExMaintenance, RemovingAFingerHeldTwiceRemovesOneTemplate) {
    start();
    const TcsHandle app = fileStorage("db.img");
    const Bytes alice = bytesOf("alice");
    ASSERT_EQ(enroll(app, alice, 3), TCS_RESULT_OK);
    ASSERT_EQ(enroll(app, alice, 5), TCS_RESULT_OK);
    // The call uses seed 9, so its bytes differ from the first finger-3 template, which used seed
    // 3 because enroll falls back to the finger. The flow returns 88 rather than storing a second
    // one.
    ASSERT_EQ(enroll(app, alice, 3, bytesOf("payload"), 9), TcsResult(88)) << "enrollment refuses a second";
    {
        // The duplicate is added straight through the database calls, which accept a second
        // finger-3 template. The user handle from findUser is closed afterwards.
        const TcsHandle user = findUser(app, alice);
        ASSERT_NE(user, 0u);
        TcsHandle dbTemplate = 0;
        ASSERT_EQ(tcsDatabaseCreateTemplate(user, &dbTemplate), TCS_RESULT_OK);
        const TcsHandle templ = makeTemplate(3, templateBytes(9));
        ASSERT_EQ(tcsDatabaseExSetTemplateData(dbTemplate, sensor_, templ), TCS_RESULT_OK);
        tcsHandleDestroy(templ);
        ASSERT_EQ(tcsDatabaseCloseUser(user), TCS_RESULT_OK);
    }
    const std::vector<Bytes> before = storedTemplates(app, alice);
    ASSERT_EQ(fingers(app, alice), (std::vector<uint32_t>{3, 5, 3}));
    // The two finger-3 records differ (seed 3 against seed 9), so the checks below can tell which
    // one a removal took.
    ASSERT_NE(before[0], before[2]);

    const SizedBuffer id = sized(alice);
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &id, 3), TCS_RESULT_OK);
    // Only the first finger-3 record in database order goes; the finger-5 record and the later
    // finger-3 record stay identical to before.
    EXPECT_EQ(storedTemplates(app, alice), (std::vector<Bytes>{before[1], before[2]}));
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &id, 3), TCS_RESULT_OK);
    EXPECT_EQ(storedTemplates(app, alice), (std::vector<Bytes>{before[1]}));
    EXPECT_EQ(tcsExRemoveUserFinger(sensor_, app, &id, 3), TCS_RESULT_TEMPLATE_DOESNT_EXIST);
    // Alice still holds finger 5, so her user record stays even after the third removal is
    // refused.
    EXPECT_EQ(userIds(app), std::vector<Bytes>{alice});
}

// The helpers that drop the sensor's copies say why they could not: no sensor, no user, a user
// without templates, a template that is not packed for the sensor.
TEST_F(ExMaintenance, CachedCopiesOfUnknownOrUnpackedTemplatesAreRefused) {
    start();
    const TcsHandle app = fileStorage("db.img");
    ASSERT_EQ(enroll(app, bytesOf("alice"), 1), TCS_RESULT_OK);
    SensorRecord* sensor = sensorRecord();
    // This gives one user with no templates, and one user holding a template whose data is set
    // plainly instead of being packed for the sensor by the flow.
    TcsHandle empty = 0, plainUser = 0, plain = 0;
    ASSERT_EQ(tcsDatabaseCreateUser(app, &empty), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateUser(app, &plainUser), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateTemplate(plainUser, &plain), TCS_RESULT_OK);
    const Bytes data = templateBytes(1);
    ASSERT_EQ(tcsDatabaseSetTemplateData(plain, 1, data.data(), uint32_t(data.size())), TCS_RESULT_OK);
    auto record = [](TcsHandle handle, HandleType kind) {
        void* out = nullptr;
        _tcsSafeHandleFetch(handle, kind, &out);
        return out;
    };
    auto* plainTemplate = static_cast<DssTemplate*>(record(plain, TCS_HANDLE_TYPE_DB_TEMPLATE));
    auto* emptyUser = static_cast<DssUser*>(record(empty, TCS_HANDLE_TYPE_USER));
    auto* withPlain = static_cast<DssUser*>(record(plainUser, TCS_HANDLE_TYPE_USER));
    // These helpers take the fetched records rather than handles, so the null cases here are null
    // record pointers.
    EXPECT_EQ(_tcsDatabaseExDeleteCachedTemplate(nullptr, plainTemplate), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(_tcsDatabaseExDeleteCachedTemplate(sensor, nullptr), TCS_RESULT_INVALID_TEMPLATE_HANDLE);
    // A template with plain data has no sensor copy to drop, so it is refused as nonexistent.
    EXPECT_EQ(_tcsDatabaseExDeleteCachedTemplate(sensor, plainTemplate), TCS_RESULT_TEMPLATE_DOESNT_EXIST);
    EXPECT_EQ(_tcsDatabaseExDeleteCachedUser(nullptr, withPlain), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(_tcsDatabaseExDeleteCachedUser(sensor, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(_tcsDatabaseExDeleteCachedUser(sensor, emptyUser), TCS_RESULT_TEMPLATE_DOESNT_EXIST);
    EXPECT_EQ(tcsDatabaseCloseTemplate(plain), TCS_RESULT_OK);
    // Even with its template handle closed, the user holding only the plain template is refused
    // with the same code as the empty user.
    EXPECT_EQ(_tcsDatabaseExDeleteCachedUser(sensor, withPlain), TCS_RESULT_TEMPLATE_DOESNT_EXIST);
    EXPECT_EQ(tcsDatabaseCloseUser(plainUser), TCS_RESULT_OK);
    EXPECT_EQ(tcsDatabaseCloseUser(empty), TCS_RESULT_OK);
    // None of the refused calls touched alice's enrolled template.
    EXPECT_EQ(fingers(app, bytesOf("alice")), (std::vector<uint32_t>{1}));
}

// The image is taken with only alice enrolled. Bob is added afterwards, and each restore path must
// bring the store back to exactly alice.
TEST_F(ExMaintenance, BackupOfASensorDatabaseRestores) {
    start();
    const std::string url = "sensor://" + sensorName();
    ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, url.c_str()), TCS_RESULT_OK);
    // The helper opens the database, opens "APP" and closes the database after the body. That way
    // no database is open on the store when a restore runs, and restore by name refuses a store in
    // use.
    auto withDatabase = [&](const std::function<void(TcsHandle app, TcsHandle database)>& body) {
        TcsHandle database = 0, app = 0;
        ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &database), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateAppStorage(database, "APP", 0, &app), TCS_RESULT_OK);
        body(app, database);
        EXPECT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
    };
    Bytes image;
    withDatabase([&](TcsHandle app, TcsHandle database) {
        ASSERT_EQ(enroll(app, bytesOf("alice"), 1), TCS_RESULT_OK);
        uint32_t size = 0;
        // A null buffer is used only to learn the image size, which then sizes the buffer handed
        // to tcsDatabaseBackup.
        ASSERT_EQ(xtfsBackup(sensorRecord()->sensorControlSensor, nullptr, &size), TCS_RESULT_OK);
        image.resize(size);
        ASSERT_EQ(tcsDatabaseBackup(database, image.data(), &size), TCS_RESULT_OK);
    });
    withDatabase([&](TcsHandle app, TcsHandle) { ASSERT_EQ(enroll(app, bytesOf("bob"), 1), TCS_RESULT_OK); });

    const std::string name = sensorName();
    // The 16-bit url widens each ASCII character of the url and ends with a zero terminator.
    std::vector<uint16_t> wideUrl(url.begin(), url.end());
    wideUrl.push_back(0);
    struct Case {
        const char* what;
        std::function<TcsResult()> restore;
    };
    const Case cases[] = {
        {"bare sensor name", [&] { return tcsDatabaseRestoreExA(client_, name.c_str(), image.data(), uint32_t(image.size())); }},
        {"16-bit url", [&] { return tcsDatabaseRestoreExW(client_, wideUrl.data(), image.data(), uint32_t(image.size())); }},
    };
    for (const Case& c : cases) {
        // Carol is enrolled before each restore, so each case starts from a store that differs
        // from the image.
        withDatabase([&](TcsHandle app, TcsHandle) { ASSERT_EQ(enroll(app, bytesOf("carol"), 2), TCS_RESULT_OK); });
        EXPECT_EQ(c.restore(), TCS_RESULT_OK) << c.what;
        withDatabase([&](TcsHandle app, TcsHandle) { EXPECT_EQ(userIds(app), std::vector<Bytes>{bytesOf("alice")}) << c.what; });
    }
}

// The restore by name goes ahead only onto a store no database has open, and only with an image
// that is a store: otherwise it is refused and the store stays as it was, an open database on it
// working on.
TEST_F(ExMaintenance, RestoreByNameKeepsAStoreInUseAndRefusesWhatIsNotAStore) {
    start();
    const std::string url = "sensor://" + sensorName();
    ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, url.c_str()), TCS_RESULT_OK);
    TcsHandle database = 0, app = 0;
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &database), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateAppStorage(database, "APP", 0, &app), TCS_RESULT_OK);
    ASSERT_EQ(enroll(app, bytesOf("alice"), 1), TCS_RESULT_OK);
    uint32_t size = 0;
    ASSERT_EQ(xtfsBackup(sensorRecord()->sensorControlSensor, nullptr, &size), TCS_RESULT_OK);
    Bytes image(size);
    ASSERT_EQ(tcsDatabaseBackup(database, image.data(), &size), TCS_RESULT_OK);
    ASSERT_EQ(enroll(app, bytesOf("bob"), 1), TCS_RESULT_OK);

    // The database opened above is still open on the store, so the restore is refused and the
    // store is not touched.
    EXPECT_EQ(tcsDatabaseRestoreExA(client_, url.c_str(), image.data(), size), DSS_RESULT_STORE_IN_USE);
    EXPECT_EQ(enroll(app, bytesOf("carol"), 1), TCS_RESULT_OK) << "the open database works on";
    const std::vector<Bytes> all = {bytesOf("alice"), bytesOf("bob"), bytesOf("carol")};
    EXPECT_EQ(userIds(app), all);
    ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);

    auto storedUsers = [&] {
        TcsHandle again = 0, storage = 0;
        EXPECT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &again), TCS_RESULT_OK);
        EXPECT_EQ(tcsDatabaseCreateAppStorage(again, "APP", 0, &storage), TCS_RESULT_OK);
        const std::vector<Bytes> ids = userIds(storage);
        EXPECT_EQ(tcsDatabaseClose(again), TCS_RESULT_OK);
        return ids;
    };
    // Zeros of the image's own size are refused by format, not by size, and the three users stay.
    const Bytes zeros(size, 0);
    EXPECT_EQ(tcsDatabaseRestoreExA(client_, url.c_str(), zeros.data(), size), FSS_RESULT_UNKNOWN_FORMAT);
    EXPECT_EQ(storedUsers(), all);
    // With the database now closed, the genuine image restores and leaves alice alone.
    EXPECT_EQ(tcsDatabaseRestoreExA(client_, url.c_str(), image.data(), size), TCS_RESULT_OK);
    EXPECT_EQ(storedUsers(), std::vector<Bytes>{bytesOf("alice")});
}

// Every case breaks one input and keeps the others valid, with the expected results taken as plain
// numbers. Result 17 is shared by a missing name, a 261-character name and an image whose size
// differs from the sensor store's.
TEST_F(ExMaintenance, RestoreRefusals) {
    start();
    const Bytes image(4096, 0xFF);
    const std::string file = "file://" + dir_ + "/db.img";
    fileStorage("db.img");
    const std::string longName(261, 'n');
    std::vector<uint16_t> longWide(longName.begin(), longName.end());
    longWide.push_back(0);
    struct Case {
        const char* what;
        std::function<TcsResult()> restore;
        TcsResult expected;
    };
    const Case cases[] = {
        {"file store", [&] { return tcsDatabaseRestoreExA(client_, file.c_str(), image.data(), 4096); }, 6},
        {"no image", [&] { return tcsDatabaseRestoreExA(client_, file.c_str(), nullptr, 4096); }, 40},
        {"no client", [&] { return tcsDatabaseRestoreExA(0, file.c_str(), image.data(), 4096); }, 16},
        {"no name", [&] { return tcsDatabaseRestoreExA(client_, nullptr, image.data(), 4096); }, 17},
        {"no 16-bit name", [&] { return tcsDatabaseRestoreExW(client_, nullptr, image.data(), 4096); }, 17},
        {"name too long", [&] { return tcsDatabaseRestoreExA(client_, longName.c_str(), image.data(), 4096); }, 17},
        {"16-bit name too long", [&] { return tcsDatabaseRestoreExW(client_, longWide.data(), image.data(), 4096); }, 17},
        {"image of another size", [&] { return tcsDatabaseRestoreExA(client_, sensorName().c_str(), image.data(), 4096); }, 17},
    };
    for (const Case& c : cases) EXPECT_EQ(c.restore(), c.expected) << c.what;
}

// Writes the capture's final status into the std::atomic passed as context; the test waits for it
// to leave its 0xFFFFFFFF start value.
TcsResult onCaptureEnded(void*, TcsResult status, void* context) {
    static_cast<std::atomic<TcsResult>*>(context)->store(status);
    return TCS_RESULT_OK;
}
// Raises the flag on the swipe-now event, the prompt that shows the capture is waiting for a
// finger.
TcsResult onSensorEvent(void*, void* context, EventRecord* event) {
    if (event->id == TCS_SENSOR_EVENT_SWIPE_NOW) static_cast<std::atomic<bool>*>(context)->store(true);
    return TCS_RESULT_OK;
}

TEST_F(ExMaintenance, CancelEndsTheCaptureThatWaitsForAFinger) {
    start();
    // A zero sensor handle is refused before any operation is looked for.
    EXPECT_EQ(tcsCancelExOperation(0), TCS_RESULT_NULL_SENSOR_HANDLE);
    std::atomic<bool> prompted{false};
    std::atomic<TcsResult> ended{0xFFFFFFFFu};
    ASSERT_EQ(tcsSensorEventsAddCallback(sensor_, onSensorEvent, &prompted), TCS_RESULT_OK);
    tcsSensorEventListen(sensor_, TCS_SENSOR_EVENT_SWIPE_NOW, 1);
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor_, onCaptureEnded, &ended, nullptr), TCS_RESULT_OK);
    // Waiting for the prompt means the cancel reaches a capture that is already waiting for a
    // finger, not one that is still starting.
    ASSERT_TRUE(waitFor([&] { return prompted.load(); }));
    EXPECT_EQ(tcsCancelExOperation(sensor_), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return ended.load() != 0xFFFFFFFFu; }));
    // 501 is the status a capture ends with when it is cancelled this way.
    EXPECT_EQ(ended.load(), 501u);
}

// The features storage of the sensor's own database: "FAR" and a u32 level 1 to 3; anything else
// counts as level 1. A level the client chose itself is kept.
TEST_F(ExMaintenance, AccuracyComesFromTheFeaturesStorage) {
    start();
    const std::string url = "sensor://" + sensorName();
    ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, url.c_str()), TCS_RESULT_OK);
    // Each write opens the sensor database, opens or creates "FEATURES" and takes its first
    // storage or creates one. It then deletes items 2 and 102, writes the tag at 2 and any level
    // at 102, and closes the database.
    auto writeFeatures = [&](const Bytes& tag, const Bytes& level) {
        TcsHandle database = 0, app = 0, storage = 0;
        ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &database), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateAppStorage(database, "FEATURES", 0, &app), TCS_RESULT_OK);
        if (tcsDatabaseOpenFirstStorage(app, &storage) != TCS_RESULT_OK) {
            ASSERT_EQ(tcsDatabaseCreateStorage(app, &storage), TCS_RESULT_OK);
        }
        tcsDatabaseDeleteStorageData(storage, 2);
        tcsDatabaseDeleteStorageData(storage, 102);
        ASSERT_EQ(tcsDatabaseSetStorageData(storage, 2, tag.data(), uint32_t(tag.size())), TCS_RESULT_OK);
        if (!level.empty()) {
            ASSERT_EQ(tcsDatabaseSetStorageData(storage, 102, level.data(), uint32_t(level.size())), TCS_RESULT_OK);
        }
        ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
    };
    // The test writes the client record directly, so each case starts from a known level with
    // accuracySet cleared, as though the client never chose one.
    void* record = nullptr;
    tcsSafeClientHandleFetch(client_, &record);
    auto* client = static_cast<ClientRecord*>(record);
    struct Case {
        const char* what;
        Bytes tag;
        Bytes level;
        uint32_t before;
        uint32_t after;
        uint32_t far;
    };
    // In each case before differs from after, so a change shows. far is what parameter 15 reads
    // afterwards: 1000000 for level 3, 100000 for level 2 and 10000 for level 1.
    const Case cases[] = {
        {"level 3", bytesOf("FAR"), {3, 0, 0, 0}, 1, 3, 1000000},
        {"level 2", bytesOf("FAR"), {2, 0, 0, 0}, 3, 2, 100000},
        {"another tag counts as 1", bytesOf("XYZ"), {3, 0, 0, 0}, 2, 1, 10000},
        {"a short level counts as 1", bytesOf("FAR"), {3, 0}, 2, 1, 10000},
        {"no level counts as 1", bytesOf("FAR"), {}, 3, 1, 10000},
        {"a short tag counts as 1", bytesOf("FA"), {3, 0, 0, 0}, 2, 1, 10000},
    };
    for (const Case& c : cases) {
        writeFeatures(c.tag, c.level);
        client->matcherAccuracy = c.before;
        client->accuracySet = 0;
        // Parameter 15 is first set to 77, so reading it back proves the update rewrote it from
        // the stored level.
        ASSERT_EQ(tcsSetParam(client_, 15, 77), TCS_RESULT_OK);
        EXPECT_EQ(tcsSensorUpdateFeatures(sensor_), TCS_RESULT_OK) << c.what;
        EXPECT_EQ(client->matcherAccuracy, c.after) << c.what;
        uint32_t far = 0;
        EXPECT_EQ(tcsGetParam(client_, 15, &far), TCS_RESULT_OK);
        EXPECT_EQ(far, c.far) << c.what;
    }
    // A level the matcher has no setting for is refused and changes nothing.
    writeFeatures(bytesOf("FAR"), {4, 0, 0, 0});
    // The level is reset to 2 with accuracySet cleared, so only the refusal of level 4 could leave
    // it at 2.
    client->matcherAccuracy = 2;
    client->accuracySet = 0;
    EXPECT_EQ(tcsSensorUpdateFeatures(sensor_), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(client->matcherAccuracy, 2u);
    // Nothing changes for a client at the stored level or one that chose its level itself.
    writeFeatures(bytesOf("FAR"), {3, 0, 0, 0});
    // Here the level is set through the public call instead of the record, so it counts as the
    // client's own and the stored level 3 does not replace it.
    ASSERT_EQ(tcsMatcherSetAccuracy(client_, 2), TCS_RESULT_OK);
    EXPECT_EQ(tcsSensorUpdateFeatures(sensor_), TCS_RESULT_OK);
    EXPECT_EQ(client->matcherAccuracy, 2u);
    // A zero sensor handle is refused.
    EXPECT_EQ(tcsSensorUpdateFeatures(0), TCS_RESULT_NULL_SENSOR_HANDLE);
}

// Only a sensor whose flash sensor control could identify keeps a features storage; on any other
// the call does nothing, and never reaches for a database.
TEST_F(ExMaintenance, NoFeaturesWhereTheSensorHasNoFlash) {
    // No part answers on the SPI bus: every MISO byte idles at 0xFF, so no JEDEC id comes back.
    hook(0x0B, [](std::span<const uint8_t> request) {
        // This answers command 0x0B with status 0 and 0xFF bytes, one for each request byte beyond
        // the first 35. A request of 35 bytes or fewer gets an empty reply.
        return simusb::Reply{0, Bytes(request.size() > 35 ? request.size() - 35 : 0, 0xFF)};
    });
    // The hook is installed before start(), so it is already in place when the stack starts and
    // the sensor is opened.
    start();
    void* record = nullptr;
    tcsSafeClientHandleFetch(client_, &record);
    auto* client = static_cast<ClientRecord*>(record);
    client->matcherAccuracy = 2;
    client->accuracySet = 0;
    // The call still succeeds, and level 2 stays even though accuracySet is cleared.
    EXPECT_EQ(tcsSensorUpdateFeatures(sensor_), TCS_RESULT_OK);
    EXPECT_EQ(client->matcherAccuracy, 2u);
}

}  // namespace
