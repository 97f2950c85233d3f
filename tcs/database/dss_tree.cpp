// Template database storage tree: the database URL and shared stores, the directories and blob files
// under "/dbroot" in the flash file system, and the blob-file reader and writer.
#include "platform/crypto/crypto.h"
#include "platform/memory.h"
#include "tcs/database/dss_store.h"
#include "tcs/flashfs/xtfs_storage.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/protocol/template_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// Keeps the template database as a tree in a flash file system: one directory per app storage
// under the root, numbered user directories inside it, and hex-numbered ".tpl" and ".stg" blob
// files. Databases that open the same file URL or sensor share one mounted file system through the
// subsystem's open-store list and its reference count. When a database closes, its sensor passes
// to another open database. Objects are walked with directory listings kept on the database or
// user, restarted whenever a caller passes a nonzero first. Blob files are sequences of tagged
// records, optionally encrypted per blob, and both reading and writing go through
// sensorDB_deserialize and sensorDB_serializeDataBlobs.
constexpr uint32_t kSha1 = 1;
// Bytes of the key digest kept as a directory's key attribute; calculateKeyHash copies this many
// from a larger digest buffer.
constexpr uint32_t kKeyHashLength = 20;
// Value of a listing entry's type field that marks a subdirectory; every other type is treated as
// a file.
constexpr uint32_t kNodeDirectory = 1;
// A stored length beyond any store the file system can hold marks a damaged file, not an allocation to try.
constexpr uint32_t kMaxStoredLength = 0x01000000;

// Scoped hold on a platform mutex that releases only what it actually acquired, so a failed or
// skipped acquire is never released.
class Lock {
public:
    // A null mutex is never acquired, and a nonzero return from the acquire counts as not held;
    // callers decide whether to carry on without the lock.
    explicit Lock(PalMutexHandle lock) : lock_(lock), held_(lock != nullptr && palCriticalSectionAcquire(lock) == 0) {}
    ~Lock() {
        if (held_) palCriticalSectionRelease(lock_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // sensorDB_openDatabase and sensorDB_getFssHandle refuse to work without the lock, while
    // sensorDB_closeDatabase proceeds either way.
    bool held() const { return held_; }

private:
    PalMutexHandle lock_;
    bool held_;
};

// Follows database, client and stack to the subsystem that owns the open-store list and its lock;
// null when any link is missing.
DssSubsystem* subsystemOf(const DssDatabase* database) {
    if (database == nullptr || database->client == nullptr || database->client->stack == nullptr) return nullptr;
    return database->client->stack->database;
}

// Sensor-control object behind a sensor record, or null for a file store that has no sensor.
ScsSensor* scsOf(SensorRecord* sensor) { return sensor != nullptr ? sensor->sensorControlSensor : nullptr; }

// Heap copy including the terminator, freed with palRealFree; null when allocation fails. The text
// must not be null.
char* copyString(const char* text) {
    const size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(palRealMalloc(length));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

// Resetting the pointer to null is what makes openListing reopen the directory on the next call.
void closeListing(FssDirListing*& listing) {
    if (listing != nullptr) fssDirClose(listing);
    listing = nullptr;
}

// Case-insensitive suffix test, so "1A.TPL" matches ".tpl"; a name shorter than the suffix never
// matches.
bool endsWithNoCase(const char* name, const char* suffix) {
    const size_t n = std::strlen(name), s = std::strlen(suffix);
    return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

// A name read as hexadecimal up to the first '.', or false when it is not one.
bool hexNumber(const char* name, uint32_t* outNumber) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(name, &end, 16);
    // Accepts "1A" and "1A.tpl" (number 26) but rejects "1A_x" or a name with no hex digits, so
    // files such as a user's "0.dat" pass here and are filtered by extension instead.
    if (end == name || (*end != '\0' && *end != '.') || value > UINT32_MAX) return false;
    *outNumber = uint32_t(value);
    return true;
}

// A short read at the end of the file is reported as EOF rather than an error, which is how
// sensorDB_deserialize tells a clean end between records; the word keeps the machine's byte order.
TcsResult readU32(FssFile* file, uint32_t* out) {
    uint32_t count = 0;
    const TcsResult result = fssFileRead(out, 1, 4, file, &count);
    if (result != TCS_RESULT_OK) return result;
    return count == 4 ? TCS_RESULT_OK : TCS_RESULT_EOF;
}

// A partial write is a file I/O failure; an empty write succeeds without touching the file.
TcsResult writeBytes(FssFile* file, const void* data, uint32_t length) {
    if (length == 0) return TCS_RESULT_OK;
    uint32_t written = 0;
    const TcsResult result = fssFileWrite(data, 1, length, file, &written);
    if (result != TCS_RESULT_OK) return result;
    return written == length ? TCS_RESULT_OK : TCS_RESULT_FILE_IO_FAILURE;
}

// Words go out in the machine's byte order, four bytes each, as readU32 reads them back; {a, b, c}
// becomes one 12-byte write.
TcsResult writeU32s(FssFile* file, std::initializer_list<uint32_t> values) {
    const std::vector<uint32_t> words(values);
    return writeBytes(file, words.data(), uint32_t(words.size() * 4));
}

// 0 when the directory exists, 397 when it does not. The file system's file information knows
// files only (it reports 397 for a directory), so a directory is asked for by listing it.
TcsResult directoryInfo(FssHandle* fileSystem, const char* path) {
    // The listing is only opened to test for the directory and is closed at once; the open's own
    // result is passed through unchanged.
    FssDirListing* listing = nullptr;
    const TcsResult result = fssDirOpen(fileSystem, path, &listing);
    if (result == TCS_RESULT_OK) fssDirClose(listing);
    return result;
}

// Address of the head of the blob list inside the object of that kind; null for any other kind,
// which sensorDB_deserialize turns into a bad-parameter result.
DssDataBlob** blobListOf(void* object, uint32_t kind) {
    switch (kind) {
        case DSS_OBJECT_TEMPLATE: return &static_cast<DssTemplate*>(object)->blobs;
        case DSS_OBJECT_USER: return &static_cast<DssUser*>(object)->blobs;
        case DSS_OBJECT_STORAGE: return &static_cast<DssStorage*>(object)->blobs;
        default: return nullptr;
    }
}

// Reads one blob file into list; the user number of a user record goes to *userNumber when given.
TcsResult readBlobFile(FssHandle* fileSystem, const char* path, void* object, uint32_t kind,
                       const DssBlobCipher* cipher) {
    // The file is closed before the result is examined, so it is released on both success and
    // failure.
    FssFile* file = nullptr;
    TcsResult result = fssFileOpen(fileSystem, path, "rb", &file);
    if (result != TCS_RESULT_OK) return result;
    result = sensorDB_deserialize(file, object, kind, cipher);
    fssFileClose(file);
    // Blobs read before the failing record are freed so the object never keeps a partial list.
    if (result != TCS_RESULT_OK) sensorDB_FreeDataBlobs(blobListOf(object, kind));
    return result;
}

// One listing entry copied out of the file system's record: its name as a string and whether it is
// a directory.
struct DirEntry {
    std::string name;
    bool directory;
};

// The entries of a directory, read whole so that removing them does not disturb the listing.
TcsResult listDirectory(FssHandle* fileSystem, const char* path, std::vector<DirEntry>* out) {
    FssDirListing* listing = nullptr;
    const TcsResult result = fssDirOpen(fileSystem, path, &listing);
    if (result != TCS_RESULT_OK) return result;
    while (const FssDirEntry* entry = fssDirRead(listing)) {
        // One byte longer than the entry's name field and zeroed, so a name that fills the whole
        // field still ends in a terminator.
        char name[sizeof entry->name + 1] = {};
        std::memcpy(name, entry->name, sizeof entry->name);
        out->push_back({name, entry->type == kNodeDirectory});
    }
    fssDirClose(listing);
    return TCS_RESULT_OK;
}

// The next entry of a listing that opens as an object: directories (users) or files with an
// extension (templates, storages). Damaged or unreadable entries are skipped.
template <class Open>
TcsResult nextEntry(FssDirListing* listing, bool directories, const char* extension, TcsResult end, Open open) {
    // Each call resumes the listing where the previous call stopped, so repeated calls step
    // through the objects one at a time.
    while (const FssDirEntry* entry = fssDirRead(listing)) {
        char name[sizeof entry->name + 1] = {};
        std::memcpy(name, entry->name, sizeof entry->name);
        if ((entry->type == kNodeDirectory) != directories) continue;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (extension != nullptr && !endsWithNoCase(name, extension)) continue;
        uint32_t number = 0;
        if (!hexNumber(name, &number)) continue;
        // The first entry the callback loads ends the call; a failed load only moves on to the
        // next entry, and the end code comes back once the listing is exhausted.
        if (open(number) == TCS_RESULT_OK) return TCS_RESULT_OK;
    }
    return end;
}

// With first nonzero the walk restarts from a fresh listing; with first zero an existing listing
// continues and only a missing one is opened.
TcsResult openListing(FssHandle* fileSystem, const char* path, FssDirListing** listing, uint32_t first) {
    if (first != 0) closeListing(*listing);
    if (*listing != nullptr) return TCS_RESULT_OK;
    return fssDirOpen(fileSystem, path, listing);
}

// Reads the user directory number of an app storage into user (blobs and number); 0 when it reads.
TcsResult loadUser(FssHandle* fileSystem, const DssAppStorage* appStorage, uint32_t number, DssUser* user,
                   const DssBlobCipher* cipher) {
    char directory[DSS_MAX_PATH];
    // The user directory is "<app path>/<hex number>" and its data lives in "0.dat" inside it.
    TcsResult result = formatFilePath(directory, sizeof directory, appStorage->path, number, "");
    if (result != TCS_RESULT_OK) return result;
    result = directoryInfo(fileSystem, directory);
    if (result != TCS_RESULT_OK) return result;
    FssFile* file = nullptr;
    result = sensorDB_openUserDataFile(fileSystem, directory, "rb", &file);
    if (result != TCS_RESULT_OK) return result;
    result = sensorDB_deserialize(file, user, DSS_OBJECT_USER, cipher);
    fssFileClose(file);
    if (result != TCS_RESULT_OK) {
        sensorDB_FreeDataBlobs(&user->blobs);
        return result;
    }
    // The directory's number is stored after deserializing, so it takes precedence over any number
    // held in the file's user record.
    user->number = number;
    std::memcpy(user->path, directory, sizeof directory);
    return TCS_RESULT_OK;
}

// The first number from start for which path does not exist; any failure other than 397 is returned.
TcsResult firstFreeNumber(FssHandle* fileSystem, const char* directory, uint32_t start, const char* extension,
                          uint32_t* outNumber, char* outPath) {
    // A 64-bit counter lets the loop reach UINT32_MAX without wrapping; users start at 1,
    // templates and storages at 0, so a fresh app storage gets user "1" and storage "0.stg".
    for (uint64_t n = start; n <= UINT32_MAX; ++n) {
        TcsResult result = formatFilePath(outPath, DSS_MAX_PATH, directory, uint32_t(n), extension);
        if (result != TCS_RESULT_OK) return result;
        FssFileInfoRecord info{};
        // An empty extension means a user directory, which has to be tested by listing; files are
        // tested with the file-information call.
        result = extension[0] == '\0' ? directoryInfo(fileSystem, outPath) : fssFileInfo(fileSystem, outPath, &info);
        if (result == DSS_RESULT_NOT_FOUND) {
            *outNumber = uint32_t(n);
            return TCS_RESULT_OK;
        }
        if (result != TCS_RESULT_OK) return result;
    }
    return DSS_RESULT_NO_ROOM;
}

// Writes a blob file of a template or storage: a new object takes the first free number.
TcsResult writeObjectFile(FssHandle* fileSystem, const char* directory, const char* extension, uint32_t* number,
                          uint32_t* loaded, DssDataBlob** blobs, const DssBlobCipher* cipher) {
    char path[DSS_MAX_PATH];
    TcsResult result = TCS_RESULT_OK;
    // A zero loaded flag means no file has been written for this object yet, so it has no number
    // on flash and receives the first free one.
    const bool isNew = *loaded == 0;
    if (isNew) {
        result = firstFreeNumber(fileSystem, directory, 0, extension, number, path);
    } else {
        result = formatFilePath(path, sizeof path, directory, *number, extension);
    }
    if (result != TCS_RESULT_OK) return result;
    FssFile* file = nullptr;
    result = fssFileOpen(fileSystem, path, "wb", &file);
    if (result != TCS_RESULT_OK) return result;
    result = sensorDB_serializeDataBlobs(file, blobs, cipher);
    // The file is always closed, and a close failure counts when serializing succeeded, since
    // buffered data may only reach flash on close.
    const TcsResult closed = fssFileClose(file);
    if (result == TCS_RESULT_OK) result = closed;
    if (result != TCS_RESULT_OK) {
        // Only a file created by this call is removed; an existing object's file stays at its
        // number.
        if (isNew) fssFileRemove(fileSystem, path);
        return result;
    }
    *loaded = 1;
    return TCS_RESULT_OK;
}

// Removes a template or storage file that was written before.
TcsResult removeObjectFile(FssHandle* fileSystem, const char* directory, const char* extension, uint32_t number,
                           TcsResult missing) {
    char path[DSS_MAX_PATH];
    TcsResult result = formatFilePath(path, sizeof path, directory, number, extension);
    if (result != TCS_RESULT_OK) return result;
    FssFileInfoRecord info{};
    result = fssFileInfo(fileSystem, path, &info);
    // A missing file yields the caller's chosen code when that code is nonzero; otherwise the
    // file-information failure itself is returned.
    if (result != TCS_RESULT_OK) return missing != TCS_RESULT_OK ? missing : result;
    return fssFileRemove(fileSystem, path);
}

// A blob read from a file under a cipher holds data and CRC only; before it is written again it
// takes the padded layout back. Writing it as it was used to encrypt it from its first data byte on,
// as if that were the pad count, and the next read of the file failed: a user's blobs were lost
// the first time the user was changed.
TcsResult cipherLayoutOf(DssDataBlob* blob, const DssBlobCipher* cipher, DssDataBlob** outBlob) {
    // Fewer than four stored bytes cannot hold the trailing check value, so there is no data to
    // rebuild from.
    if (blob->storedLength < 4) return TCS_RESULT_ERROR;
    return createDataBlob(blob->id, blob->storedLength - 4, dssBlobBytes(blob), nullptr, outBlob, cipher);
}

// Another open database on the same file system, to take over the store's sensor from one that
// closes; null when there is none. Called under the open-store lock.
DssDatabase* heirOf(DssSubsystem* subsystem, const DssDatabase* database) {
    if (subsystem == nullptr) return nullptr;
    // The first other open database on the same mount in list order inherits the sensor; databases
    // on other mounts are ignored.
    for (PalListEntry* e = subsystem->openStores.next; e != &subsystem->openStores; e = e->next) {
        auto* open = PAL_LIST_RECORD(e, DssDatabase, storeLinks);
        if (open != database && open->fileSystem == database->fileSystem) return open;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// --- URL and stores -----------------------------------------------------------------------------------

TcsResult parseUrl(const char* url, const char** outRest) {
    if (url == nullptr || outRest == nullptr) return TCS_RESULT_NULL_POINTER;
    const char* colon = std::strchr(url, ':');
    if (colon == nullptr || colon[1] != '/' || colon[2] != '/' || colon[3] == '\0') {
        return TCS_RESULT_BAD_DATABASE_NAME_FORMAT;
    }
    *outRest = colon + 3;
    return TCS_RESULT_OK;
}

TcsResult dssOpenDatabaseStorageHandle(ClientRecord* systemClient, const char* url, DssDatabase* database) {
    if (url == nullptr || database == nullptr) return TCS_RESULT_BAD_PARAM;
    const char* rest = nullptr;
    TcsResult result = parseUrl(url, &rest);
    if (result != TCS_RESULT_OK) return result;
    // A file store keeps the whole URL, scheme included, as its name; sensorDB_getFssHandle
    // compares those names.
    if (std::strncmp(url, "file:", 5) == 0) {
        database->storeKind = DSS_STORE_FILE;
        database->fileName = copyString(url);
        return database->fileName != nullptr ? TCS_RESULT_OK : TCS_RESULT_INVALID;
    }
    if (std::strncmp(url, "sensor:", 7) != 0) return TCS_RESULT_INVALID_DATABASE_SPEC;
    if (systemClient == nullptr) return TCS_RESULT_BAD_PARAM;
    database->storeKind = DSS_STORE_SENSOR;
    TcsHandle client = 0;
    // The sensor is opened under the client handle recorded for the system client, with the part
    // after "://" as the sensor name.
    result = tcsSafeHandleReverseFetch(systemClient, TCS_HANDLE_TYPE_CLIENT, &client);
    if (result != TCS_RESULT_OK) return result;
    TcsHandle sensor = 0;
    result = tcsSensorOpenA(client, rest, &sensor);
    if (result != TCS_RESULT_OK) return result;
    void* record = nullptr;
    result = tcsSafeSensorHandleFetch(sensor, &record);
    // A fetched record that is null counts as a failure, and the sensor just opened is closed so
    // no handle is left open without a record.
    if (result == TCS_RESULT_OK && record == nullptr) result = TCS_RESULT_NULL_SENSOR_HANDLE;
    if (result != TCS_RESULT_OK) {
        tcsSensorClose(sensor);
        return result;
    }
    database->sensorHandle = sensor;
    database->sensor = static_cast<SensorRecord*>(record);
    return TCS_RESULT_OK;
}

// Finds an open database with a mounted file system on the same store: a file store by name, a
// sensor store by sensor id. Finding none is success with a null result.
TcsResult sensorDB_getFssHandle(DssDatabase* database, DssDatabase** outShared) {
    if (database == nullptr || outShared == nullptr) return TCS_RESULT_NULL_POINTER;
    *outShared = nullptr;
    DssSubsystem* subsystem = subsystemOf(database);
    if (subsystem == nullptr) return TCS_RESULT_NULL_POINTER;
    Lock guard(subsystem->openStoreLock);
    if (!guard.held()) return TCS_RESULT_INVALID;
    for (PalListEntry* e = subsystem->openStores.next; e != &subsystem->openStores; e = e->next) {
        auto* open = PAL_LIST_RECORD(e, DssDatabase, storeLinks);
        if (open == database || open->fileSystem == nullptr || open->storeKind != database->storeKind) continue;
        if (database->storeKind == DSS_STORE_FILE) {
            if (open->fileName == nullptr || database->fileName == nullptr) continue;
            if (strncasecmp(database->fileName, open->fileName, std::strlen(open->fileName)) != 0) continue;
        } else {
            if (open->sensor == nullptr || open->sensorHandle == 0 || database->sensor == nullptr) continue;
            const char* openId = open->sensor->sensorId;
            const char* newId = database->sensor->sensorId;
            if (openId == nullptr || newId == nullptr || strncasecmp(newId, openId, std::strlen(openId)) != 0) continue;
        }
        *outShared = open;
        return TCS_RESULT_OK;
    }
    return TCS_RESULT_OK;
}

// Either joins a matching store already open, taking a reference on its file system, or mounts a
// new one and makes sure the root directory exists; in both cases the database enters the
// open-store list.
TcsResult sensorDB_openDatabase(DssDatabase* database) {
    DssSubsystem* subsystem = subsystemOf(database);
    if (database == nullptr || subsystem == nullptr) return TCS_RESULT_NULL_POINTER;
    Lock guard(subsystem->openStoreLock);
    if (!guard.held()) return TCS_RESULT_INVALID;
    ScsSensor* scs = scsOf(database->sensor);
    // For a sensor that reports itself as Brellow no file system is mounted or shared; the
    // database still gets its root path and joins the list.
    const bool noFileSystem = database->storeKind == DSS_STORE_SENSOR && scs != nullptr && scsSensorIsBrellow(scs) == 1;
    if (!noFileSystem) {
        DssDatabase* shared = nullptr;
        TcsResult result = sensorDB_getFssHandle(database, &shared);
        if (result != TCS_RESULT_OK) return result;
        if (shared != nullptr) {
            database->fileSystem = shared->fileSystem;
            // Each database sharing the mount holds one reference; sensorDB_closeDatabase closes
            // the mount only when no other holder can take it over.
            database->fileSystem->refCount += 1;
            if (database->storeKind == DSS_STORE_SENSOR) {
                // The store keeps the sensor it was opened on; this database's own open is not needed.
                if (database->sensorHandle != 0) tcsSensorClose(database->sensorHandle);
                database->sensorHandle = 0;
                database->sensor = nullptr;
                // A sensor that left the bus and came back is a new device: the store's sensor is
                // bound to it again, or every file of the store would fail from now on.
                ScsSensor* kept = scsOf(shared->sensor);
                if (kept != nullptr && scsSensorValidate(kept) != TCS_RESULT_OK) {
                    scsSensorDeviceReplace(kept, kept->sensorId);
                }
            }
        } else {
            FssHandle* fileSystem = nullptr;
            result = fssOpenEx(scs, database->storeKind, &fileSystem, database->fileName);
            if (result != TCS_RESULT_OK) return result;
            // A missing root is created; any other failure unmounts what was just mounted so
            // nothing stays mounted without an owner.
            result = directoryInfo(fileSystem, DSS_ROOT_PATH);
            if (result == DSS_RESULT_NOT_FOUND) result = fssMkdir(fileSystem, DSS_ROOT_PATH);
            if (result != TCS_RESULT_OK) {
                fssClose(fileSystem);
                return result;
            }
            database->fileSystem = fileSystem;
        }
    }
    // Joining the list happens last, so a database that failed to open is never found by
    // sensorDB_getFssHandle or heirOf.
    database->rootPath = copyString(DSS_ROOT_PATH);
    if (database->rootPath == nullptr) return TCS_RESULT_INVALID;
    palListInsertTail(&subsystem->openStores, &database->storeLinks);
    return TCS_RESULT_OK;
}

// Leaves the open-store list, drops its listings, then either gives up its file-system reference,
// passing its sensor on when it holds one, or closes the mount itself.
TcsResult sensorDB_closeDatabase(DssDatabase* database) {
    if (database == nullptr) return TCS_RESULT_NULL_POINTER;
    DssSubsystem* subsystem = subsystemOf(database);
    TcsResult result = TCS_RESULT_OK;
    {
        Lock guard(subsystem != nullptr ? subsystem->openStoreLock : nullptr);
        // Links that hold the poison marker are not in the list, so removal is skipped for them.
        if (database->storeLinks.next != PAL_LIST_POISON_NEXT) palListRemove(&database->storeLinks);
    }
    // Listings point into the mount: they go before the file system can.
    closeListing(database->userListing);
    closeListing(database->storageListing);
    FssHandle* fileSystem = database->fileSystem;
    bool last = fileSystem != nullptr;
    // Under the lock a database without its own sensor just drops its reference; one that holds
    // the sensor drops it only when an heir exists to take the sensor over.
    if (fileSystem != nullptr && fileSystem->refCount >= 2) {
        Lock guard(subsystem != nullptr ? subsystem->openStoreLock : nullptr);
        const bool holdsSensor = database->storeKind == DSS_STORE_SENSOR && database->sensorHandle != 0;
        DssDatabase* heir = holdsSensor ? heirOf(subsystem, database) : nullptr;
        if (!holdsSensor || heir != nullptr) {
            last = false;
            fileSystem->refCount -= 1;
            if (heir != nullptr) {
                // The store's sensor goes to a database still on it. Left with this one, the last
                // database to close had no sensor to close the file system with, and what it wrote
                // was lost; a later database could not join the store and mounted the flash twice.
                heir->sensorHandle = database->sensorHandle;
                heir->sensor = database->sensor;
                database->sensorHandle = 0;
                database->sensor = nullptr;
            }
        }
    }
    // Reached when this database was the only holder, or held the sensor and found no heir to take
    // it.
    if (last) {
        // A sensor store whose sensor was handed away cannot close the mount, so the close is
        // refused and the mount stays.
        if (database->storeKind == DSS_STORE_SENSOR && database->sensorHandle == 0) {
            result = TCS_RESULT_INVALID;
        } else {
            result = fssClose(fileSystem);
        }
    }
    database->fileSystem = nullptr;
    palRealFree(database->rootPath);
    database->rootPath = nullptr;
    return result;
}

// Frees the sensor's decoded-template list first, then either formats the mounted file system and
// recreates the root, or formats the store through the sensor when nothing is mounted.
TcsResult sensorDB_eraseDatabase(SensorRecord* sensor, FssHandle* fileSystem, uint8_t storeKind,
                                 const char* fileName) {
    ScsSensor* scs = scsOf(sensor);
    if (scs != nullptr) scsSensorFreeDecTemplatesList(scs, nullptr);
    if (fileSystem != nullptr) {
        TcsResult result = fssFormat(fileSystem);
        if (result != TCS_RESULT_OK) return result;
        return fssMkdir(fileSystem, DSS_ROOT_PATH);
    }
    return fssFormatDB(scs, storeKind, DSS_ROOT_PATH, fileName);
}

// The store image is taken as the last part of the given image, its length being the size of the
// file-system partition.
TcsResult sensorDB_checkRestoreImage(ScsSensor* sensor, const uint8_t* image, uint32_t size) {
    if (sensor == nullptr || image == nullptr) return TCS_RESULT_NULL_POINTER;
    // The store's size comes from its partition, opened for the look when nothing has it open.
    uint32_t open = 0;
    // The partition is opened only to read its size when nobody has it open, and closed again
    // right after, leaving its open state as it was.
    TcsResult result = xtfsIsStorageOpen(sensor, XTFS_PART_FS, &open);
    bool openedHere = false;
    if (result == TCS_RESULT_OK && open == 0) {
        result = xtfsStorageOpenEx(sensor, XTFS_PART_FS, 0, 1, nullptr);
        openedHere = result == TCS_RESULT_OK;
    }
    uint32_t storeSize = 0;
    if (result == TCS_RESULT_OK) result = xtfsGetStorageSize(sensor, XTFS_PART_FS, &storeSize);
    if (openedHere) xtfsStorageClose(sensor, XTFS_PART_FS);
    if (result != TCS_RESULT_OK) return result;
    if (size < storeSize) return TCS_RESULT_BAD_PARAM;
    // With size 1000 and a 600-byte store, the check covers the 600 bytes from offset 400; an
    // image smaller than the store is refused before any check.
    return fssCheckStoreImage(image + (size - storeSize), storeSize);
}

// --- App storages -------------------------------------------------------------------------------------

TcsResult sensorDB_createAppStorage(DssAppStorage* appStorage) {
    // Creates or reopens the app storage directory "<root>/<name>"; under a cipher the directory
    // carries the key digest as an attribute, and an existing directory opens only with the same
    // key.
    if (appStorage == nullptr || appStorage->database == nullptr) return TCS_RESULT_NULL_POINTER;
    if (appStorage->name[0] == '\0') return TCS_RESULT_BAD_PARAM;
    DssDatabase* database = appStorage->database;
    FssHandle* fileSystem = database->fileSystem;
    TcsResult result = formatDirPath(appStorage->path, DSS_MAX_PATH, DSS_ROOT_PATH, appStorage->name);
    if (result != TCS_RESULT_OK) return result;
    result = directoryInfo(fileSystem, appStorage->path);
    // An existing directory is reused as is; under a cipher it must carry this key's digest.
    if (result == TCS_RESULT_OK) {
        return database->cipher != nullptr ? checkAccessToDir(fileSystem, appStorage->path, database->cipher)
                                           : TCS_RESULT_OK;
    }
    if (result != DSS_RESULT_NOT_FOUND) return result;
    result = fssMkdir(fileSystem, appStorage->path);
    if (result != TCS_RESULT_OK || database->cipher == nullptr) return result;
    // A new directory gets the digest of the current key, written with the attribute call's set
    // flag; checkAccessToDir reads it back with the flag clear.
    uint8_t digest[kKeyHashLength];
    uint32_t length = 0;
    result = calculateKeyHash(digest, &length, database->cipher);
    if (result == TCS_RESULT_OK) result = fssSetGetDirAttrib(fileSystem, appStorage->path, digest, length, 1);
    return result;
}

// The key is checked before anything is removed, so a database with another key cannot delete the
// tree.
TcsResult sensorDB_deleteAppStorage(DssAppStorage* appStorage) {
    if (appStorage == nullptr || appStorage->database == nullptr) return TCS_RESULT_NULL_POINTER;
    DssDatabase* database = appStorage->database;
    TcsResult result = directoryInfo(database->fileSystem, appStorage->path);
    if (result != TCS_RESULT_OK) return result;
    if (database->cipher != nullptr) {
        result = checkAccessToDir(database->fileSystem, appStorage->path, database->cipher);
        if (result != TCS_RESULT_OK) return result;
    }
    // The database's listings may be walking this directory.
    closeListing(database->userListing);
    closeListing(database->storageListing);
    result = sensorDB_deleteDirectory(database->fileSystem, appStorage->path);
    if (result != TCS_RESULT_OK) return result;
    // Marks the app storage deleted only after the whole tree is gone; a failure part way may
    // leave some entries removed.
    appStorage->deleted = 1;
    return TCS_RESULT_OK;
}

// Nothing is held open per app storage, so closing it has nothing to release.
TcsResult sensorDB_closeAppStorage(DssAppStorage*) { return TCS_RESULT_OK; }

// --- Users --------------------------------------------------------------------------------------------

TcsResult sensorDB_createUser(DssUser* user) {
    if (user == nullptr || user->appStorage == nullptr || user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    FssHandle* fileSystem = user->appStorage->database->fileSystem;
    char path[DSS_MAX_PATH];
    uint32_t number = 0;
    // User directories are numbered from 1 in hex under the app storage path; the directory is
    // created empty and "0.dat" appears only on the first changed close.
    TcsResult result = firstFreeNumber(fileSystem, user->appStorage->path, 1, "", &number, path);
    if (result != TCS_RESULT_OK) return result;
    result = fssMkdir(fileSystem, path);
    if (result != TCS_RESULT_OK) return result;
    user->number = number;
    std::memcpy(user->path, path, sizeof path);
    return TCS_RESULT_OK;
}

// Returns the next user of the app storage whose data file loads, loading it into user; pass a
// nonzero first to start over. Entries that fail to load are skipped.
TcsResult sensorDB_getUser(DssUser* user, uint32_t first) {
    if (user == nullptr || user->appStorage == nullptr || user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    DssAppStorage* appStorage = user->appStorage;
    DssDatabase* database = appStorage->database;
    TcsResult result = openListing(database->fileSystem, appStorage->path, &database->userListing, first);
    if (result != TCS_RESULT_OK) return result;
    return nextEntry(database->userListing, true, nullptr, TCS_RESULT_USER_DOESNT_EXIST, [&](uint32_t number) {
        return loadUser(database->fileSystem, appStorage, number, user, database->cipher);
    });
}

// An unchanged user only has its blobs freed. A changed one is written to "0.dat" as a user record
// followed by its blobs, which writing consumes from the list.
TcsResult sensorDB_closeUser(DssUser* user) {
    if (user == nullptr || user->appStorage == nullptr || user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    if (user->changed == 0) {
        sensorDB_FreeDataBlobs(&user->blobs);
        return TCS_RESULT_OK;
    }
    DssDatabase* database = user->appStorage->database;
    FssHandle* fileSystem = database->fileSystem;
    TcsResult result = directoryInfo(fileSystem, user->path);
    // The directory is recreated if it vanished, and removed again on failure only when this call
    // created it.
    const bool wasMissing = result == DSS_RESULT_NOT_FOUND;
    if (wasMissing) result = fssMkdir(fileSystem, user->path);
    if (result != TCS_RESULT_OK) return result;
    FssFile* file = nullptr;
    result = sensorDB_openUserDataFile(fileSystem, user->path, "wb", &file);
    if (result == TCS_RESULT_OK) {
        // The user record is tag, length 4, then the number, which sensorDB_deserialize reads
        // back.
        result = writeU32s(file, {DSS_TAG_USER, 4, user->number});
        if (result == TCS_RESULT_OK) result = sensorDB_serializeDataBlobs(file, &user->blobs, database->cipher);
        closeListing(user->templateListing);
        const TcsResult closed = fssFileClose(file);
        if (result == TCS_RESULT_OK) result = closed;
    }
    if (result != TCS_RESULT_OK) {
        // A failed write of a user whose directory existed before leaves that directory and its
        // other files in place.
        if (wasMissing) sensorDB_deleteDirectory(fileSystem, user->path);
        return result;
    }
    user->changed = 0;
    return TCS_RESULT_OK;
}

// Clearing changed first means a later close of this user will not write the directory back; the
// template listing is closed because it walks the directory being removed.
TcsResult sensorDB_deleteUser(DssUser* user) {
    if (user == nullptr || user->appStorage == nullptr || user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    FssHandle* fileSystem = user->appStorage->database->fileSystem;
    user->changed = 0;
    closeListing(user->templateListing);
    TcsResult result = directoryInfo(fileSystem, user->path);
    if (result != TCS_RESULT_OK) return result;
    result = sensorDB_deleteDirectory(fileSystem, user->path);
    if (result != TCS_RESULT_OK) return result;
    user->deleted = 1;
    return TCS_RESULT_OK;
}

// Counts the user directories whose data file loads, walking a fresh listing with a scratch user
// whose blobs are freed after each load.
TcsResult sensorDB_getUserCount(DssAppStorage* appStorage, uint32_t* outCount) {
    if (appStorage == nullptr || outCount == nullptr || appStorage->database == nullptr) return TCS_RESULT_NULL_POINTER;
    DssDatabase* database = appStorage->database;
    *outCount = 0;
    closeListing(database->userListing);
    const TcsResult result = fssDirOpen(database->fileSystem, appStorage->path, &database->userListing);
    if (result != TCS_RESULT_OK) return result;
    DssUser scratch{};
    scratch.appStorage = appStorage;
    // The walk ends at the listing's end; the listing stays there, so an open-next user gives 65.
    nextEntry(database->userListing, true, nullptr, TCS_RESULT_USER_DOESNT_EXIST, [&](uint32_t number) {
        if (loadUser(database->fileSystem, appStorage, number, &scratch, database->cipher) == TCS_RESULT_OK) {
            *outCount += 1;
            sensorDB_FreeDataBlobs(&scratch.blobs);
        }
        return TCS_RESULT_ERROR;  // keep walking
    });
    return TCS_RESULT_OK;
}

// --- Templates and storages ---------------------------------------------------------------------------

TcsResult sensorDB_createTemplate(DssTemplate*) { return TCS_RESULT_OK; }
// Nothing reaches flash on create; the file is numbered and written when the changed template or
// storage is closed.
TcsResult sensorDB_createStorage(DssStorage*) { return TCS_RESULT_OK; }

// Returns the next template of the user whose ".tpl" file reads, loading its blobs and number into
// templ; a nonzero first restarts the walk.
TcsResult sensorDB_getTemplate(DssTemplate* templ, uint32_t first) {
    if (templ == nullptr || templ->user == nullptr || templ->user->appStorage == nullptr ||
        templ->user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    DssUser* user = templ->user;
    DssDatabase* database = user->appStorage->database;
    char directory[DSS_MAX_PATH];
    // The directory is rebuilt from the app storage path and the user number, which matches the
    // path sensorDB_createUser and loadUser give the user.
    TcsResult result = formatFilePath(directory, sizeof directory, user->appStorage->path, user->number, "");
    if (result != TCS_RESULT_OK) return result;
    result = openListing(database->fileSystem, directory, &user->templateListing, first);
    if (result != TCS_RESULT_OK) return result;
    return nextEntry(user->templateListing, false, ".tpl", TCS_RESULT_TEMPLATE_DOESNT_EXIST, [&](uint32_t number) {
        char path[DSS_MAX_PATH];
        TcsResult r = formatFilePath(path, sizeof path, directory, number, ".tpl");
        if (r == TCS_RESULT_OK) r = readBlobFile(database->fileSystem, path, templ, DSS_OBJECT_TEMPLATE, database->cipher);
        if (r == TCS_RESULT_OK) templ->number = number;
        return r;
    });
}

// Returns the next ".stg" file of the app storage that reads, loading it into storage; a nonzero
// first restarts the database's storage walk.
TcsResult sensorDB_getStorage(DssStorage* storage, uint32_t first) {
    if (storage == nullptr || storage->appStorage == nullptr || storage->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    DssAppStorage* appStorage = storage->appStorage;
    DssDatabase* database = appStorage->database;
    TcsResult result = openListing(database->fileSystem, appStorage->path, &database->storageListing, first);
    if (result != TCS_RESULT_OK) return result;
    return nextEntry(database->storageListing, false, ".stg", TCS_RESULT_DOESNT_EXIST, [&](uint32_t number) {
        char path[DSS_MAX_PATH];
        TcsResult r = formatFilePath(path, sizeof path, appStorage->path, number, ".stg");
        if (r == TCS_RESULT_OK) r = readBlobFile(database->fileSystem, path, storage, DSS_OBJECT_STORAGE, database->cipher);
        if (r == TCS_RESULT_OK) storage->number = number;
        return r;
    });
}

// An unchanged template only frees its blobs; a changed one is written to "<user
// path>/<number>.tpl", taking a number first if it has none.
TcsResult sensorDB_closeTemplate(DssTemplate* templ) {
    if (templ == nullptr || templ->user == nullptr || templ->user->appStorage == nullptr ||
        templ->user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    if (templ->changed == 0) {
        sensorDB_FreeDataBlobs(&templ->blobs);
        return TCS_RESULT_OK;
    }
    DssDatabase* database = templ->user->appStorage->database;
    const TcsResult result = writeObjectFile(database->fileSystem, templ->user->path, ".tpl", &templ->number,
                                             &templ->loaded, &templ->blobs, database->cipher);
    // changed stays set on failure, so a later close tries the write again.
    if (result == TCS_RESULT_OK) templ->changed = 0;
    return result;
}

// Like sensorDB_closeTemplate but writes "<app path>/<number>.stg"; the user listing is also
// closed after a successful write.
TcsResult sensorDB_closeStorage(DssStorage* storage) {
    if (storage == nullptr || storage->appStorage == nullptr || storage->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    if (storage->changed == 0) {
        sensorDB_FreeDataBlobs(&storage->blobs);
        return TCS_RESULT_OK;
    }
    DssDatabase* database = storage->appStorage->database;
    const TcsResult result = writeObjectFile(database->fileSystem, storage->appStorage->path, ".stg", &storage->number,
                                             &storage->loaded, &storage->blobs, database->cipher);
    if (result != TCS_RESULT_OK) return result;
    storage->changed = 0;
    closeListing(database->userListing);
    return TCS_RESULT_OK;
}

// A template never written has no file to remove; one that was written must still exist, or the
// template-missing code comes back.
TcsResult sensorDB_deleteTemplate(DssTemplate* templ) {
    if (templ == nullptr || templ->user == nullptr || templ->user->appStorage == nullptr ||
        templ->user->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    templ->changed = 0;
    if (templ->loaded == 0) return TCS_RESULT_OK;
    return removeObjectFile(templ->user->appStorage->database->fileSystem, templ->user->path, ".tpl", templ->number,
                            TCS_RESULT_TEMPLATE_DOESNT_EXIST);
}

// A storage whose file is already gone reports the file-information failure, since no substitute
// code is passed.
TcsResult sensorDB_deleteStorage(DssStorage* storage) {
    if (storage == nullptr || storage->appStorage == nullptr || storage->appStorage->database == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    storage->changed = 0;
    if (storage->loaded == 0) return TCS_RESULT_OK;
    return removeObjectFile(storage->appStorage->database->fileSystem, storage->appStorage->path, ".stg",
                            storage->number, TCS_RESULT_OK);
}

// --- Blob files ---------------------------------------------------------------------------------------

TcsResult sensorDB_serializeDataBlobs(FssFile* file, DssDataBlob** blobs, const DssBlobCipher* cipher) {
    // Writes every blob as tag, length 4, id, data tag, stored length, then the bytes, and frees
    // each blob from the list once it is written, so on success the list ends empty.
    if (file == nullptr || blobs == nullptr) return TCS_RESULT_NULL_POINTER;
    const bool ciphered = cipher != nullptr && cipher->inUse != 0;
    while (DssDataBlob* blob = *blobs) {
        DssDataBlob* out = blob;
        TcsResult result = TCS_RESULT_OK;
        // Blobs whose state is not 1 are rebuilt into the cipher layout as a temporary copy; a
        // blob already in that state is encrypted in place.
        if (ciphered && blob->state != 1) result = cipherLayoutOf(blob, cipher, &out);
        if (result == TCS_RESULT_OK && ciphered) result = encryptBlobData(out, cipher, 1);
        if (result == TCS_RESULT_OK) {
            // The stored length is the one after encryption, so a reader knows how many bytes
            // follow without decrypting first.
            result = writeU32s(file, {DSS_TAG_BLOB_ID, 4, out->id, DSS_TAG_BLOB_DATA, out->storedLength});
        }
        if (result == TCS_RESULT_OK) result = writeBytes(file, dssBlobBytes(out), out->storedLength);
        if (out != blob) palRealFree(out);
        if (result != TCS_RESULT_OK) return result;
        *blobs = blob->next;
        if (*blobs != nullptr) (*blobs)->prev = nullptr;
        palRealFree(blob);
    }
    return TCS_RESULT_OK;
}

// Reads records until the file ends between two of them: a user record sets a user's number, and
// each blob record becomes a blob pushed onto the object's list.
TcsResult sensorDB_deserialize(FssFile* file, void* object, uint32_t kind, const DssBlobCipher* cipher) {
    if (file == nullptr || object == nullptr) return TCS_RESULT_NULL_POINTER;
    DssDataBlob** list = blobListOf(object, kind);
    if (list == nullptr) return TCS_RESULT_BAD_PARAM;
    const bool ciphered = cipher != nullptr && cipher->inUse != 0;
    for (;;) {
        uint32_t tag = 0, length = 0;
        TcsResult result = readU32(file, &tag);
        if (result == TCS_RESULT_OK) result = readU32(file, &length);
        if (result == TCS_RESULT_EOF) return TCS_RESULT_OK;  // the file ends between records
        if (result != TCS_RESULT_OK) return result;
        if (tag == DSS_TAG_USER) {
            if (length != 4) return DSS_RESULT_BAD_BLOB_FILE;
            uint32_t number = 0;
            result = readU32(file, &number);
            if (result != TCS_RESULT_OK) return result;
            // For templates and storages the user record is read and ignored.
            if (kind == DSS_OBJECT_USER) static_cast<DssUser*>(object)->number = number;
            continue;
        }
        if (tag != DSS_TAG_BLOB_ID || length != 4) return DSS_RESULT_BAD_BLOB_FILE;
        uint32_t id = 0, dataTag = 0, stored = 0;
        result = readU32(file, &id);
        if (result == TCS_RESULT_OK) result = readU32(file, &dataTag);
        if (result != TCS_RESULT_OK) return result;
        if (dataTag != DSS_TAG_BLOB_DATA) return DSS_RESULT_BAD_BLOB_FILE;
        result = readU32(file, &stored);
        if (result != TCS_RESULT_OK) return result;
        // The cap is checked before allocating header plus data in one block.
        if (stored > kMaxStoredLength) return DSS_RESULT_BAD_BLOB_FILE;

        // The data bytes follow the blob header in the same allocation; dssBlobBytes gives their
        // start.
        auto* blob = static_cast<DssDataBlob*>(palRealMalloc(sizeof(DssDataBlob) + stored));
        if (blob == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memset(blob, 0, sizeof(DssDataBlob));
        blob->id = id;
        blob->storedLength = stored;
        uint8_t* bytes = dssBlobBytes(blob);
        uint32_t count = 0;
        result = stored == 0 ? TCS_RESULT_OK : fssFileRead(bytes, 1, stored, file, &count);
        if (result == TCS_RESULT_OK && count != stored) result = TCS_RESULT_EOF;
        if (result == TCS_RESULT_OK && ciphered) {
            const uint64_t block = cipher->blockLength;
            // A ciphered blob holds a pad-count byte, the IV, then the payload; anything shorter
            // than that plus a four-byte check value cannot be decrypted.
            if (stored < 1 + block + 4) {
                result = TCS_RESULT_ERROR;
            } else {
                result = encryptBlobData(blob, cipher, 0);
                const uint32_t pad = bytes[0];
                if (result == TCS_RESULT_OK && stored < 1 + block + 4 + pad) result = TCS_RESULT_ERROR;
                if (result == TCS_RESULT_OK) {
                    // With 53 stored bytes, a 16-byte block and a pad of 4, kept is 53 - 4 - 16 -
                    // 1 = 32: the bytes after the IV move to the front and the 4 pad bytes at the
                    // end are dropped.
                    const uint32_t kept = uint32_t(stored - pad - block - 1);
                    std::memmove(bytes, bytes + 1 + block, kept);
                    blob->storedLength = kept;
                }
            }
        }
        // The integrity check runs on the plain bytes and may change the stored length through its
        // pointer.
        if (result == TCS_RESULT_OK) result = checkBlobDataIntegrity(bytes, &blob->storedLength);
        if (result != TCS_RESULT_OK) {
            palRealFree(blob);
            return result;
        }
        // Each blob goes to the head, so the list ends up in reverse file order.
        blob->next = *list;
        if (*list != nullptr) (*list)->prev = blob;
        *list = blob;
    }
}

// A user's data file is always "<user directory>/0.dat", as formatFilePath writes number 0 in hex.
TcsResult sensorDB_openUserDataFile(FssHandle* fileSystem, const char* userDirectory, const char* mode,
                                    FssFile** outFile) {
    if (userDirectory == nullptr || mode == nullptr || outFile == nullptr) return TCS_RESULT_NULL_POINTER;
    char path[DSS_MAX_PATH];
    const TcsResult result = formatFilePath(path, sizeof path, userDirectory, 0, ".dat");
    if (result != TCS_RESULT_OK) return result;
    return fssFileOpen(fileSystem, path, mode, outFile);
}

// Removes a tree depth first. The entries are read whole before any removal, and the first failure
// stops the walk, leaving what remains.
TcsResult sensorDB_deleteDirectory(FssHandle* fileSystem, const char* path) {
    if (path == nullptr || path[0] == '\0') return TCS_RESULT_BAD_PARAM;
    std::vector<DirEntry> entries;
    TcsResult result = listDirectory(fileSystem, path, &entries);
    if (result != TCS_RESULT_OK) return result;
    for (const DirEntry& entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        char child[DSS_MAX_PATH];
        result = formatDirPath(child, sizeof child, path, entry.name.c_str());
        if (result != TCS_RESULT_OK) return result;
        result = entry.directory ? sensorDB_deleteDirectory(fileSystem, child) : fssFileRemove(fileSystem, child);
        if (result != TCS_RESULT_OK) return result;
    }
    // The directory is removed only after all its entries are gone.
    return fssRmdir(fileSystem, path);
}

// Frees along next links only and leaves the head null, so a list freed twice is simply empty the
// second time.
TcsResult sensorDB_FreeDataBlobs(DssDataBlob** blobs) {
    if (blobs == nullptr) return TCS_RESULT_NULL_POINTER;
    while (DssDataBlob* blob = *blobs) {
        *blobs = blob->next;
        palRealFree(blob);
    }
    return TCS_RESULT_OK;
}

// Builds "<directory>/<number in upper-case hex><extension>": "d", 26 and ".tpl" give "d/1A.tpl",
// 8 characters, which fits when capacity is at least 9; truncation is a bad parameter.
TcsResult formatFilePath(char* out, uint32_t capacity, const char* directory, uint32_t number, const char* extension) {
    if (out == nullptr || directory == nullptr || extension == nullptr) return TCS_RESULT_NULL_POINTER;
    const int n = std::snprintf(out, capacity, "%s%s%X%s", directory, "/", number, extension);
    return n >= 0 && uint32_t(n) < capacity ? TCS_RESULT_OK : TCS_RESULT_BAD_PARAM;
}

// Builds "<directory>/<name>"; a result that does not fit the capacity with its terminator is
// refused.
TcsResult formatDirPath(char* out, uint32_t capacity, const char* directory, const char* name) {
    if (out == nullptr || directory == nullptr || name == nullptr) return TCS_RESULT_NULL_POINTER;
    const int n = std::snprintf(out, capacity, "%s%s%s", directory, "/", name);
    return n >= 0 && uint32_t(n) < capacity ? TCS_RESULT_OK : TCS_RESULT_BAD_PARAM;
}

// The digest goes into a 32-byte buffer and only its first 20 bytes are returned, so outDigest
// must hold at least that many.
TcsResult calculateKeyHash(uint8_t* outDigest, uint32_t* outLength, const DssBlobCipher* cipher) {
    if (outDigest == nullptr || outLength == nullptr || cipher == nullptr || cipher->key == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    uint8_t digest[32];
    const TcsResult result = palCryptoDigest(cipher->key, cipher->keyLength, digest, kSha1);
    if (result != TCS_RESULT_OK) return result;
    std::memcpy(outDigest, digest, kKeyHashLength);
    *outLength = kKeyHashLength;
    return TCS_RESULT_OK;
}

// A directory whose stored digest differs from the current key's gives a key-mismatch result;
// failures to read the attribute or hash the key are returned as they are.
TcsResult checkAccessToDir(FssHandle* fileSystem, const char* directory, const DssBlobCipher* cipher) {
    uint8_t stored[kKeyHashLength] = {};
    TcsResult result = fssSetGetDirAttrib(fileSystem, directory, stored, kKeyHashLength, 0);
    if (result != TCS_RESULT_OK) return result;
    uint8_t expected[kKeyHashLength];
    uint32_t length = 0;
    result = calculateKeyHash(expected, &length, cipher);
    if (result != TCS_RESULT_OK) return result;
    return std::memcmp(stored, expected, kKeyHashLength) == 0 ? TCS_RESULT_OK : DSS_RESULT_KEY_MISMATCH;
}

// Encrypts or decrypts in place the payload that follows the pad byte and the IV, using the IV
// held in the blob; the pad byte and IV themselves are never transformed.
TcsResult encryptBlobData(DssDataBlob* blob, const DssBlobCipher* cipher, uint32_t encrypt) {
    if (blob == nullptr || cipher == nullptr || cipher->key == nullptr) return TCS_RESULT_NULL_POINTER;
    const uint32_t block = cipher->blockLength;
    // The blob must hold at least the pad byte and a full IV; with a 16-byte block, 49 stored
    // bytes leave a 32-byte payload.
    if (uint64_t(blob->storedLength) < 1 + uint64_t(block)) return TCS_RESULT_BAD_PARAM;
    uint8_t* bytes = dssBlobBytes(blob);
    // The cipher advances its IV; the one in the file must stay the one the data were encrypted with.
    std::vector<uint8_t> iv(block < 16 ? 16 : block, 0);
    std::memcpy(iv.data(), bytes + 1, block);
    uint8_t* payload = bytes + 1 + block;
    const uint32_t length = blob->storedLength - 1 - block;
    // A blob with nothing after the IV is left as it is and counts as done.
    if (length == 0) return TCS_RESULT_OK;
    uint32_t outLength = length;
    return encrypt != 0 ? palCryptoEncrypt(payload, length, payload, &outLength, cipher->key, cipher->keyLength,
                                           iv.data(), cipher->algorithm)
                        : palCryptoDecrypt(payload, length, payload, &outLength, cipher->key, cipher->keyLength,
                                           iv.data(), cipher->algorithm);
}

}  // extern "C"
