// A database on the sensor's own flash over the whole stack and the virtual sensor: formatting it
// through a 16-bit name, the sensor behind its objects, and restoring a backup onto it, also with
// the power failing part-way.
#include "tcs/database/dss_interface.h"
#include "tcs/database/dss_store.h"
#include "tcs/flashfs/xtfs_mirror.h"
#include "tests/tcs/database/dss_service_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;

// The file-system partition of an unsecured sensor: the flash above it is the store, below it the
// pre-boot area.
constexpr uint32_t kStoreBase = 0x40000;

class DssSensorStore : public StackFixture {
protected:
    DssSensorStore() {
        folderName_ = "dss_sensor_store";
    }

    // An unsecured family-1 sensor, opened, and its database formatted.
    void start() {
        answerVersion(plainVersionBlock());
        startStack();
        plug();
        openWhenReady();
        url_ = "sensor://" + readyName();
        ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, url_.c_str()), TCS_RESULT_OK);
    }

    TcsHandle open() {
        TcsHandle database = 0;
        EXPECT_EQ(tcsDatabaseOpenA(client_, url_.c_str(), &database), TCS_RESULT_OK);
        return database;
    }
    static TcsHandle app(TcsHandle database) {
        TcsHandle storage = 0;
        EXPECT_EQ(tcsDatabaseCreateAppStorage(database, "APP", 0, &storage), TCS_RESULT_OK);
        return storage;
    }

    // A user with its id and one template of the given bytes.
    static void addUser(TcsHandle storage, const std::string& id, const Bytes& templ) {
        TcsHandle user = 0, t = 0;
        ASSERT_EQ(tcsDatabaseCreateUser(storage, &user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetUserData(user, 1, reinterpret_cast<const uint8_t*>(id.data()), uint32_t(id.size())),
                  TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateTemplate(user, &t), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetTemplateData(t, 1, templ.data(), uint32_t(templ.size())), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCloseUser(user), TCS_RESULT_OK);
    }

    // Every user of the app storage as "id:template bytes' sum", in database order; a read that
    // fails shows as "!code".
    static std::vector<std::string> contents(TcsHandle storage) {
        std::vector<std::string> out;
        for (bool first = true;; first = false) {
            TcsHandle user = 0;
            const TcsResult r = first ? tcsDatabaseOpenFirstUser(storage, &user) : tcsDatabaseOpenNextUser(storage, &user);
            if (r == TCS_RESULT_USER_DOESNT_EXIST) break;
            if (r != TCS_RESULT_OK) {
                out.push_back("!" + std::to_string(r));
                break;
            }
            uint8_t* data = nullptr;
            uint32_t length = 0;
            std::string entry;
            if (tcsDatabaseGetUserData(user, 1, &data, &length) == TCS_RESULT_OK) {
                entry.assign(reinterpret_cast<char*>(data), length);
            }
            tcsBufferFree(data);
            TcsHandle t = 0;
            if (tcsDatabaseOpenFirstTemplate(user, &t) == TCS_RESULT_OK &&
                tcsDatabaseGetTemplateData(t, 1, &data, &length) == TCS_RESULT_OK) {
                uint32_t sum = 0;
                for (uint32_t i = 0; i < length; ++i) sum = sum * 31 + data[i];
                entry += ":" + std::to_string(sum);
                tcsBufferFree(data);
            } else {
                entry += ":none";
            }
            out.push_back(entry);
            tcsDatabaseCloseUser(user);
        }
        return out;
    }
    // What a fresh open of the database shows.
    std::vector<std::string> stored() {
        const TcsHandle database = open();
        const std::vector<std::string> out = contents(app(database));
        EXPECT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
        return out;
    }

    Bytes flash() { return simusb::storedState(id_, "flash"); }
    static Bytes below(const Bytes& f) { return Bytes(f.begin(), f.begin() + kStoreBase); }

    // A backup of the store holding alice, then bob added and alice's template changed.
    void backupThenChange(Bytes* image) {
        TcsHandle database = open();
        TcsHandle storage = app(database);
        addUser(storage, "alice", alice_);
        uint32_t size = 0;
        ASSERT_EQ(xtfsBackup(control(), nullptr, &size), TCS_RESULT_OK);
        image->assign(size, 0);
        ASSERT_EQ(tcsDatabaseBackup(database, image->data(), &size), TCS_RESULT_OK);
        addUser(storage, "bob", Bytes(700, 0x5B));
        TcsHandle user = 0, t = 0;
        ASSERT_EQ(tcsDatabaseOpenFirstUser(storage, &user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseOpenFirstTemplate(user, &t), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseDeleteTemplateData(t, 1), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetTemplateData(t, 1, Bytes(40, 0x77).data(), 40), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
        ASSERT_EQ(stored().size(), 2u);
    }

    const Bytes alice_ = [] {
        Bytes b(900);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
        return b;
    }();
    std::string url_;
};

TEST_F(DssSensorStore, FormatThroughA16BitName) {
    start();
    TcsHandle database = open();
    addUser(app(database), "alice", alice_);
    ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
    ASSERT_EQ(stored().size(), 1u);
    // A bare sensor name stands for "sensor://" and the name.
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, wide(readyName()).data()), TCS_RESULT_OK);
    EXPECT_TRUE(stored().empty());

    database = open();
    addUser(app(database), "bob", alice_);
    ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, wide(url_).data()), TCS_RESULT_OK);
    EXPECT_TRUE(stored().empty());

    const std::string file = dir_ + "/w.img";
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, wide("file://" + file).data()), TCS_RESULT_OK);
    struct stat info {};
    EXPECT_EQ(stat(file.c_str(), &info), 0) << "the file store was made";
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(999, wide(url_).data()), TCS_RESULT_NULL_CLIENT_HANDLE);
}

// A name longer than the 260 characters an 8-bit URL holds is refused: cut short, it named another
// file, which the format made (or wiped).
TEST_F(DssSensorStore, OverlongSixteenBitNamesAreRefused) {
    start();
    const std::string stem = dir_ + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(stem.c_str(), 0700), 0);
    const std::string url = "file://" + stem + "/" + std::string(80, 'f');
    ASSERT_GT(url.size(), 260u);
    const std::string cut = url.substr(std::strlen("file://"), 260 - std::strlen("file://"));
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, wide(url).data()), TCS_RESULT_BAD_PARAM);
    TcsHandle database = 0;
    EXPECT_EQ(tcsDatabaseOpenW(client_, wide(url).data(), &database), TCS_RESULT_BAD_PARAM);
    DssCompletionCallback never = [](uint64_t, TcsResult, void*) -> TcsResult { return TCS_RESULT_OK; };
    EXPECT_EQ(tcsDatabaseOpenAsyncW(client_, wide(url).data(), never, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsDatabaseFormatDatabaseAsyncW(client_, wide(url).data(), never, nullptr), TCS_RESULT_BAD_PARAM);
    struct stat info {};
    EXPECT_NE(stat(cut.c_str(), &info), 0) << "no file under the shortened name";
    // Exactly 260 characters still go through.
    const std::string fits = "file://" + stem + "/" + std::string(260 - 7 - stem.size() - 1, 'g');
    ASSERT_EQ(fits.size(), 260u);
    EXPECT_EQ(tcsDatabaseFormatDatabaseW(client_, wide(fits).data()), TCS_RESULT_OK);
    EXPECT_EQ(stat(fits.substr(7).c_str(), &info), 0);
}

// Every object of a database on the sensor names the sensor the database opened; a file store
// has none.
TEST_F(DssSensorStore, ObjectsNameTheirStoresSensor) {
    start();
    const TcsHandle database = open();
    const TcsHandle storage = app(database);
    addUser(storage, "alice", alice_);
    TcsHandle user = 0, templ = 0, blobs = 0;
    ASSERT_EQ(tcsDatabaseOpenFirstUser(storage, &user), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseOpenFirstTemplate(user, &templ), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateStorage(storage, &blobs), TCS_RESULT_OK);

    TcsHandle sensor = 0;
    ASSERT_EQ(tcsDatabaseGetSensorHandle(database, &sensor), TCS_RESULT_OK);
    ASSERT_NE(sensor, 0u);
    char id[64] = {};
    ASSERT_EQ(tcsSensorGetId(sensor, id), TCS_RESULT_OK);
    EXPECT_EQ(std::string(id), readyName());
    struct Case {
        const char* what;
        TcsResult (*lookup)(TcsHandle, TcsHandle*);
        TcsHandle object;
        TcsResult unknown;
    };
    const Case cases[] = {
        {"app storage", tcsDatabaseAppStorageGetSensorHandle, storage, TCS_RESULT_INVALID_HANDLE},
        {"user", tcsDatabaseUserGetSensorHandle, user, TCS_RESULT_INVALID_USER_HANDLE},
        {"template", tcsDatabaseTemplateGetSensorHandle, templ, TCS_RESULT_INVALID_TEMPLATE_HANDLE},
        {"storage", tcsDatabaseStorageGetSensorHandle, blobs, TCS_RESULT_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        TcsHandle out = 0;
        EXPECT_EQ(c.lookup(c.object, &out), TCS_RESULT_OK) << c.what;
        EXPECT_EQ(out, sensor) << c.what;
        EXPECT_EQ(c.lookup(c.object, nullptr), TCS_RESULT_NULL_HANDLE_POINTER) << c.what;
        EXPECT_EQ(c.lookup(database + 1000, &out), c.unknown) << c.what;
    }
    // A format of the store by its URL leaves the open objects without a valid file system; the
    // database itself still names its sensor.
    ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, url_.c_str()), TCS_RESULT_OK);
    for (const Case& c : cases) {
        TcsHandle out = 0;
        EXPECT_EQ(c.lookup(c.object, &out), TCS_RESULT_INVALID_DATABASE_SPEC) << c.what;
    }
    TcsHandle again = 0;
    EXPECT_EQ(tcsDatabaseGetSensorHandle(database, &again), TCS_RESULT_OK);
    EXPECT_EQ(again, sensor);

    const std::string file = "file://" + dir_ + "/host.img";
    ASSERT_EQ(tcsDatabaseFormatDatabaseA(client_, file.c_str()), TCS_RESULT_OK);
    TcsHandle onHost = 0, hostApp = 0, hostStorage = 0;
    ASSERT_EQ(tcsDatabaseOpenA(client_, file.c_str(), &onHost), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateAppStorage(onHost, "APP", 0, &hostApp), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateStorage(hostApp, &hostStorage), TCS_RESULT_OK);
    for (auto [lookup, object] : std::initializer_list<std::pair<TcsResult (*)(TcsHandle, TcsHandle*), TcsHandle>>{
             {tcsDatabaseGetSensorHandle, onHost},
             {tcsDatabaseAppStorageGetSensorHandle, hostApp},
             {tcsDatabaseStorageGetSensorHandle, hostStorage}}) {
        TcsHandle out = 77;
        EXPECT_EQ(lookup(object, &out), TCS_RESULT_OK);
        EXPECT_EQ(out, 0u);
    }
}

// The backup goes back whole over later changes: the user added since is gone, the template changed
// since has its old bytes again, and the flash below the store is not touched.
TEST_F(DssSensorStore, RestoreBringsTheBackupBack) {
    start();
    Bytes image;
    backupThenChange(&image);
    const Bytes preboot = below(flash());
    const std::vector<std::string> backedUp = {"alice:" + std::to_string([&] {
        uint32_t sum = 0;
        for (uint8_t b : alice_) sum = sum * 31 + b;
        return sum;
    }())};

    const TcsHandle database = open();
    // Walking the users leaves the database's listing open on the store the restore replaces.
    const TcsHandle earlier = app(database);
    ASSERT_EQ(contents(earlier).size(), 2u);
    ASSERT_EQ(tcsDatabaseCloseAppStorage(earlier), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseRestore(database, image.data(), uint32_t(image.size())), TCS_RESULT_OK);
    // The same database goes on over the restored store.
    const TcsHandle storage = app(database);
    EXPECT_EQ(contents(storage), backedUp);
    addUser(storage, "carol", Bytes(10, 1));
    ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(below(flash()), preboot);
}

// The asynchronous backup and restore give their twins' results through the callback: the same
// image, the same store afterwards, the same refusals.
TEST_F(DssSensorStore, BackupAndRestoreWithCallbacks) {
    start();
    Bytes image;
    backupThenChange(&image);
    const std::vector<std::string> changed = stored();
    const TcsHandle database = open();
    auto finished = [&](DssCompletion& done) {
        EXPECT_TRUE(waitFor([&] { return done.calls.load() > 0; }));
        EXPECT_EQ(done.value.load(), 0u);
        return TcsResult(done.result.load());
    };
    Bytes viaCallback(image.size()), viaTwin(image.size());
    uint32_t size = uint32_t(image.size()), twinSize = size;
    DssCompletion backedUp;
    ASSERT_EQ(tcsDatabaseBackupAsync(database, viaCallback.data(), &size, recordDssCompletion, &backedUp), TCS_RESULT_OK);
    EXPECT_EQ(finished(backedUp), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseBackup(database, viaTwin.data(), &twinSize), TCS_RESULT_OK);
    EXPECT_EQ(size, twinSize);
    EXPECT_EQ(viaCallback, viaTwin);

    DssCompletion shortImage, inUse, restored;
    ASSERT_EQ(tcsDatabaseRestoreAsync(database, image.data(), uint32_t(image.size()) - 1, recordDssCompletion, &shortImage),
              TCS_RESULT_OK);
    EXPECT_EQ(finished(shortImage), tcsDatabaseRestore(database, image.data(), uint32_t(image.size()) - 1));
    const TcsHandle storage = app(database);
    ASSERT_EQ(tcsDatabaseRestoreAsync(database, image.data(), uint32_t(image.size()), recordDssCompletion, &inUse),
              TCS_RESULT_OK);
    EXPECT_EQ(finished(inUse), DSS_RESULT_STORE_IN_USE);
    EXPECT_EQ(contents(storage), changed);
    ASSERT_EQ(tcsDatabaseCloseAppStorage(storage), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseRestoreAsync(database, image.data(), uint32_t(image.size()), recordDssCompletion, &restored),
              TCS_RESULT_OK);
    EXPECT_EQ(finished(restored), TCS_RESULT_OK);
    EXPECT_EQ(contents(app(database)).size(), 1u);
    EXPECT_EQ(tcsDatabaseRestoreAsync(database, nullptr, 1, recordDssCompletion, &restored), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsDatabaseRestoreAsync(database, image.data(), 1, nullptr, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsDatabaseBackupAsync(database, viaCallback.data(), nullptr, recordDssCompletion, &backedUp),
              TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(restored.calls.load() + backedUp.calls.load(), 2);
    ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
}

// An image that cannot go back is refused before anything is written, and the database goes on
// with its store as it was; so does a restore while the store is in use.
TEST_F(DssSensorStore, RefusedRestoresKeepTheStore) {
    start();
    Bytes image;
    backupThenChange(&image);
    const std::vector<std::string> before = stored();
    const Bytes flashBefore = flash();
    const Bytes zeros(image.size(), 0);
    TcsHandle storage = 0, second = 0;
    struct Case {
        const char* what;
        std::function<void(TcsHandle database)> inUse;
        const Bytes* bytes;
        uint32_t size;
        TcsResult expected;
    };
    const Case cases[] = {
        {"one byte short", nullptr, &image, uint32_t(image.size()) - 1, TCS_RESULT_BAD_PARAM},
        {"not a store", nullptr, &zeros, uint32_t(zeros.size()), FSS_RESULT_UNKNOWN_FORMAT},
        {"an app storage open", [&](TcsHandle database) { storage = app(database); }, &image,
         uint32_t(image.size()), DSS_RESULT_STORE_IN_USE},
        {"a second database on the store", [&](TcsHandle) { second = open(); }, &image, uint32_t(image.size()),
         DSS_RESULT_STORE_IN_USE},
    };
    for (const Case& c : cases) {
        const TcsHandle database = open();
        if (c.inUse) c.inUse(database);
        EXPECT_EQ(tcsDatabaseRestore(database, c.bytes->data(), c.size), c.expected) << c.what;
        EXPECT_EQ(flash(), flashBefore) << c.what;
        if (storage == 0) storage = app(database);
        EXPECT_EQ(contents(storage), before) << c.what;
        if (second != 0) {
            EXPECT_EQ(tcsDatabaseRestore(second, image.data(), uint32_t(image.size())), DSS_RESULT_STORE_IN_USE);
            EXPECT_EQ(tcsDatabaseClose(second), TCS_RESULT_OK);
        }
        EXPECT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK) << c.what;
        storage = second = 0;
    }
    EXPECT_EQ(stored(), before);
}

// The power fails part-way through a restore. The restore reports the failure; the
// store then holds what it held before (a cut before the first write) or part of the backup,
// never a mix with what the backup replaces; the pre-boot area is untouched; and the same restore
// run again once the sensor is back puts the whole backup in place.
TEST_F(DssSensorStore, PowerCutDuringARestore) {
    start();
    Bytes image;
    backupThenChange(&image);
    const std::vector<std::string> before = stored();
    const Bytes flashBefore = flash();
    // The restore erases the partition's blocks, then programs every page of the image that is not
    // blank.
    uint32_t writes = uint32_t(image.size()) / 0x10000;
    for (size_t page = 0; page < image.size(); page += 256) {
        if (std::any_of(image.begin() + long(page), image.begin() + long(page) + 256, [](uint8_t b) { return b != 0xFF; })) {
            ++writes;
        }
    }
    const std::vector<std::string> backedUp = [&] {
        const TcsHandle database = open();
        EXPECT_EQ(tcsDatabaseRestore(database, image.data(), uint32_t(image.size())), TCS_RESULT_OK);
        EXPECT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
        return stored();
    }();
    ASSERT_EQ(backedUp.size(), 1u);
    const std::set<std::string> backup(backedUp.begin(), backedUp.end());

    // Before the first erase, among the erases, at the first program, among the programs, before the last.
    const uint32_t blocks = uint32_t(image.size()) / 0x10000;
    for (uint32_t cut : {0u, blocks / 2, blocks, (blocks + writes) / 2, writes - 1}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes) + " writes");
        simusb::setStoredState(id_, "flash", flashBefore);
        const size_t ready = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
        TcsHandle database = open();
        simusb::cutPowerAfterFlashWrites(id_, cut);
        EXPECT_NE(tcsDatabaseRestore(database, image.data(), uint32_t(image.size())), TCS_RESULT_OK);
        ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > ready; })) << "the sensor is back";
        EXPECT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
        EXPECT_EQ(below(flash()), below(flashBefore));

        const std::vector<std::string> left = stored();
        if (cut == 0) {
            EXPECT_EQ(left, before);
        } else {
            for (const std::string& user : left) EXPECT_EQ(backup.count(user), 1u) << user;
        }
        database = open();
        ASSERT_EQ(tcsDatabaseRestore(database, image.data(), uint32_t(image.size())), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseClose(database), TCS_RESULT_OK);
        EXPECT_EQ(stored(), backedUp);
    }
}

}  // namespace
