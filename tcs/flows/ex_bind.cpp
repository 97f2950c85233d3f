// Bound enrollment records: an enroll template packed for this sensor with its enrollment data into
// a record the caller keeps ("bind"), and filing such a record or a plain template under a user
// ("store").
#include "platform/memory.h"
#include "tcs/database/dss_interface.h"
#include "tcs/database/dss_store.h"
#include "tcs/flows/ex_detail.h"
#include "tcs/sensorctl/scs.h"
#include "tcs/sensorctl/ownership/secure_storage.h"

#include <cstdio>
#include <cstring>

using namespace exflows;

namespace {

// Marker that the bind writes at the start of every record and that store looks for to tell a
// bound record from a plain template. sizeof kMagic covers the whole array, so the trailing zero
// byte is part of what is written and compared.
constexpr uint8_t kMagic[TCS_EX_BOUND_MAGIC_SIZE] = {'T', 'O', 'V', '-', 'E', 'N', 'R', 'L', 0};

// Reads a 4-byte length from a position in the caller's bytes that may not be aligned. memcpy
// avoids an unaligned load, and the value comes out in host byte order, the same order the bind
// wrote it in.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The two packed parts of a template; X the template record, Y what the database packed beside it.
struct PackedParts {
    // The packed template record as the database packer allocated it; AllocatedBytes zeroes and
    // frees it when the parts go out of scope.
    AllocatedBytes record;
    // The second packed part. A bind copies it into its record right after the template record; a
    // store of a plain template files only the record part and never uses this one.
    AllocatedBytes second;
};

// Hands the enroll template, the packed enrollment payload and an optional password to the
// database packer, which fills both parts of out against dbTemplate. An empty payload goes in as
// null with length zero, and so does a missing password.
TcsResult pack(SensorRecord* sensor, TcsHandle enrollTemplate, const SecretBytes& payload, const SizedBuffer* password,
               TcsHandle dbTemplate, PackedParts* out) {
    const bool withPassword = given(password);
    return _tcsDatabaseExTPPackTemplateData(
        sensor, enrollTemplateOf(enrollTemplate), payload.size(), payload.empty() ? nullptr : payload.data(),
        withPassword ? password->length : 0, withPassword ? password->data : nullptr, &out->record.length,
        &out->record.data, &out->second.length, &out->second.data, dbTemplateOf(dbTemplate));
}

// A bound record's parts as they lie in the caller's bytes.
struct BoundRecord {
    // The pointers point into the caller's buffer rather than at copies, so they stay valid only
    // as long as the caller's bytes do.
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    const uint8_t* second = nullptr;
    uint32_t secondLength = 0;
    const uint8_t* digest = nullptr;  // null when bound without a password
};

// The size is checked before memcmp, so a short input is never read past its end. Plain bytes that
// happen to start with the marker count as bound and must then pass parseBound.
bool isBound(uint32_t size, const uint8_t* data) {
    return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

// Only the two sizes a bind makes are records: anything else is refused before a byte is stored.
TcsResult parseBound(uint32_t size, const uint8_t* data, BoundRecord* out) {
    // The header must be present before the two lengths at offsets 9 and 13 can be read.
    if (size < TCS_EX_BOUND_HEADER_SIZE) return TCS_RESULT_BAD_PARAM;
    const uint32_t x = readU32(data + 9);
    const uint32_t y = readU32(data + 13);
    // This is computed in 64 bits, so two lengths near UINT32_MAX cannot wrap around and match a
    // small size. Example: with header size H, x = 100 and y = 20 give plain = H + 120. A size of
    // H + 120 means no digest; a size of H + 120 plus the digest size means a digest follows.
    const uint64_t plain = uint64_t(TCS_EX_BOUND_HEADER_SIZE) + x + y;
    if (size != plain && size != plain + TCS_EX_BOUND_DIGEST_SIZE) return TCS_RESULT_BAD_PARAM;
    out->record = data + TCS_EX_BOUND_HEADER_SIZE;
    out->recordLength = x;
    out->second = out->record + x;
    out->secondLength = y;
    // When present, the digest starts right after the second part and runs to the end of the
    // record.
    out->digest = size == plain ? nullptr : out->second + y;
    return TCS_RESULT_OK;
}

// The password digest a bound record carries, against the one an existing user keeps.
TcsResult checkDigest(TcsHandle user, const uint8_t* digest) {
    uint8_t* stored = nullptr;
    uint32_t length = 0;
    // If the user has no stored digest, or reading it fails, the result is NOT_LAST_IDENTIFIED
    // rather than BAD_PARAM.
    if (tcsDatabaseGetUserData(user, DSS_BLOB_USER_KEY_DIGEST, &stored, &length) != TCS_RESULT_OK) {
        return TCS_RESULT_NOT_LAST_IDENTIFIED;
    }
    // The bytes are compared only when the stored blob has exactly the digest size, so a shorter
    // blob cannot match on a prefix.
    const bool equal = length == TCS_EX_BOUND_DIGEST_SIZE && std::memcmp(stored, digest, length) == 0;
    tcsBufferFree(stored);
    return equal ? TcsResult(TCS_RESULT_OK) : TcsResult(TCS_RESULT_BAD_PARAM);
}

// A null sensor id gives an empty id after the scheme. snprintf returns the length it wanted to
// write, so a result above DSS_MAX_URL means the URL was cut off, and it is refused.
TcsResult sensorDatabaseUrl(SensorRecord* sensor, char (&out)[DSS_MAX_URL + 1]) {
    const int length = std::snprintf(out, sizeof out, "sensor://%s", sensor->sensorId != nullptr ? sensor->sensorId : "");
    return length >= 0 && uint32_t(length) <= DSS_MAX_URL ? TcsResult(TCS_RESULT_OK) : TcsResult(TCS_RESULT_BAD_PARAM);
}

}  // namespace

extern "C" {

// On success, outRecord gets a buffer from palRealMalloc laid out as: marker, record length and
// second length (4 bytes each), the record, the second part, and then the password's SHA-256 only
// when a password was given. On failure, outRecord is left as it was.
TcsResult _tcsExEnrollTemplateBind(TcsHandle sensorHandle, const SizedBuffer* userId, uint32_t entryCount,
                                   const EnrollmentDataEntry* entries, const SizedBuffer* password,
                                   TcsHandle enrollTemplate, ExBuffer* outRecord) {
    const bool withPassword = given(password);
    // Without a password, the caller's entries are required. With a password, entries may be null,
    // and random enrollment data is made further down.
    if (!withPassword && entries == nullptr) return TCS_RESULT_NULL_POINTER;
    if (!given(userId) || enrollTemplateOf(enrollTemplate) == nullptr || outRecord == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    // A zero sensor handle is checked after the pointers, so a missing pointer takes precedence as
    // the error.
    if (sensorHandle == 0) return TCS_RESULT_BAD_PARAM;
    const SensorInUse sensor(sensorHandle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    const TcsHandle client = handleOf(sensor->client, TCS_HANDLE_TYPE_CLIENT);
    // A sensor whose client has no live handle cannot open its database, so the call stops here.
    if (client == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    EnrollmentData data;
    if (entries != nullptr) {
        result = data.take(entries, entryCount);
        if (result != TCS_RESULT_OK) return result;
    }
    char url[DSS_MAX_URL + 1];
    result = sensorDatabaseUrl(sensor, url);
    if (result != TCS_RESULT_OK) return result;

    // The packing needs a user and a template of the sensor's own database to work on; both go
    // again, so the scratch storage never keeps one.
    DbHandle database(tcsDatabaseClose);
    // Each DbHandle closes its handle with the function it was given when it goes out of scope.
    DbHandle scratch(tcsDatabaseCloseAppStorage);
    DbHandle user(tcsDatabaseCloseUser);
    DbHandle templ(tcsDatabaseCloseTemplate);
    // undo is declared after user and templ, so it is destroyed first and deletes the template and
    // the created user while their handles are still open. Bind never calls keep(), so both are
    // deleted on every path.
    StoreUndo undo(user, templ);
    result = tcsDatabaseOpenA(client, url, database.out());
    if (result == TCS_RESULT_OK) {
        result = tcsDatabaseCreateAppStorage(database.get(), TCS_EX_BIND_SCRATCH_STORAGE, 0, scratch.out());
    }
    if (result == TCS_RESULT_OK) result = createUser(scratch.get(), userId, password, user, undo);
    if (result == TCS_RESULT_OK) result = tcsDatabaseCreateTemplate(user.get(), templ.out());
    // If no entries were taken, makeRandom fills the payload with random bytes as its single
    // entry.
    if (result == TCS_RESULT_OK && data.count() == 0) result = data.makeRandom();
    if (result == TCS_RESULT_OK) {
        // PEK capability is determined for the scratch storage's name before anything is packed
        // against it.
        result = scsSensorDeterminePEKCapability(sensor->sensorControlSensor, TCS_EX_BIND_SCRATCH_STORAGE);
    }
    PackedParts parts;
    if (result == TCS_RESULT_OK) {
        result = pack(sensor, enrollTemplate, data.packed(), withPassword ? password : nullptr, templ.get(), &parts);
    }
    // Every failure up to here returns directly; the scoped handles and undo clean up behind it.
    if (result != TCS_RESULT_OK) return result;
    // Only a payload of exactly one entry, bound without a password while PEK security is enabled,
    // is placed in the identify cache.
    if (!withPassword && data.count() == 1 && scsSensorIsPEKSecurityEnabled(sensor->sensorControlSensor) == 1) {
        _tcsDatabaseExCachUpdateIdentifyPayoad(sensor, data.entries()[0].data, data.entries()[0].size);
    }

    // Computed in 64 bits, then refused above UINT32_MAX, because the record's total size must fit
    // the 32-bit size in ExBuffer. Example: header H, record 300, second part 40, with a password
    // gives H + 340 plus the digest size.
    const uint64_t total = uint64_t(TCS_EX_BOUND_HEADER_SIZE) + parts.record.length + parts.second.length +
                           (withPassword ? TCS_EX_BOUND_DIGEST_SIZE : 0);
    if (total > UINT32_MAX) return TCS_RESULT_BAD_PARAM;
    auto* out = static_cast<uint8_t*>(palRealMalloc(size_t(total)));
    if (out == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memcpy(out, kMagic, sizeof kMagic);
    // Both lengths are written in host order at offsets 9 and 13, where parseBound reads them
    // back.
    std::memcpy(out + 9, &parts.record.length, 4);
    std::memcpy(out + 13, &parts.second.length, 4);
    uint8_t* at = out + TCS_EX_BOUND_HEADER_SIZE;
    // The copy is skipped when a part is empty, because its data pointer may then be null.
    if (parts.record.length != 0) std::memcpy(at, parts.record.data, parts.record.length);
    at += parts.record.length;
    if (parts.second.length != 0) std::memcpy(at, parts.second.data, parts.second.length);
    at += parts.second.length;
    // The digest fills the trailing bytes. Without a password, result is still OK from the pack,
    // so the check below passes.
    if (withPassword) result = sha256(password->data, password->length, at);
    // If hashing fails, the partly filled buffer is freed and outRecord is left untouched.
    if (result != TCS_RESULT_OK) {
        palRealFree(out);
        return result;
    }
    *outRecord = ExBuffer{uint32_t(total), out};
    return TCS_RESULT_OK;
}

TcsResult tcsExEnrollTemplateBind(TcsHandle sensor, const SizedBuffer* userId, uint32_t entryCount,
                                  const EnrollmentDataEntry* entries, TcsHandle enrollTemplate, ExBuffer* outRecord) {
    // The variant without a password: the caller's entries are required, and the record carries no
    // digest.
    return _tcsExEnrollTemplateBind(sensor, userId, entryCount, entries, nullptr, enrollTemplate, outRecord);
}

TcsResult tcsExEnrollTemplateBindAlt(TcsHandle sensor, const SizedBuffer* userId, const SizedBuffer* password,
                                     TcsHandle enrollTemplate, ExBuffer* outRecord) {
    // The variant with a password: it passes no entries, so the payload is random bytes and the
    // record ends with the password's digest.
    return _tcsExEnrollTemplateBind(sensor, userId, 0, nullptr, password, enrollTemplate, outRecord);
}

TcsResult tcsExEnrollTemplateStore(TcsHandle sensorHandle, TcsHandle appStorage, const SizedBuffer* userId,
                                   uint32_t finger, uint32_t size, const uint8_t* data) {
    // A zero sensor handle returns NULL_SENSOR_HANDLE here, unlike bind, which returns BAD_PARAM
    // for it.
    if (sensorHandle == 0) return TCS_RESULT_NULL_SENSOR_HANDLE;
    DssAppStorage* storage = appStorageOf(appStorage);
    if (storage == nullptr || !given(userId) || data == nullptr || size == 0) return TCS_RESULT_NULL_POINTER;
    const SensorInUse sensor(sensorHandle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    // Bytes that start with the marker are parsed as a bound record; anything else is taken as
    // plain template bytes.
    const bool bound = isBound(size, data);
    BoundRecord record;
    if (bound) {
        result = parseBound(size, data, &record);
        if (result != TCS_RESULT_OK) return result;
    }
    ScsSensor* control = sensor->sensorControlSensor;
    // PEK capability is determined for the target storage's name, before any user or template is
    // created.
    result = scsSensorDeterminePEKCapability(control, storage->name);
    if (result != TCS_RESULT_OK) return result;

    DbHandle user(tcsDatabaseCloseUser);
    DbHandle templ(tcsDatabaseCloseTemplate);
    StoreUndo undo(user, templ);
    bool newUser = false;
    // No password is passed in, so a newly created user has no digest yet; for a bound record, its
    // digest is set further down.
    result = findOrCreateUser(storage, userId, nullptr, user, undo, &newUser);
    // Only an existing user can already hold this finger; a newly created one has no templates to
    // check.
    if (result == TCS_RESULT_OK && !newUser) result = checkFingerFree(sensor, user.get(), finger);
    if (result == TCS_RESULT_OK) result = tcsDatabaseCreateTemplate(user.get(), templ.out());
    if (result != TCS_RESULT_OK) return result;

    PackedParts plain;
    const uint8_t* packed = nullptr;
    uint32_t packedLength = 0;
    // A plain template is built from the caller's bytes, given the finger and features 0, and
    // packed with no payload and no password. Only its record part is filed.
    if (!bound) {
        TemplateHandle made;
        result = tcsTemplateCreate(made.out(), data, size);
        if (result == TCS_RESULT_OK) result = tcsTemplateSetFinger(made.get(), finger);
        if (result == TCS_RESULT_OK) result = tcsTemplateSetFeatures(made.get(), 0);
        if (result == TCS_RESULT_OK) result = pack(sensor, made.get(), SecretBytes(), nullptr, templ.get(), &plain);
        // plain lives until the function returns, so packed stays valid through the write below.
        // After a failed pack, result already blocks the write.
        packed = plain.record.data;
        packedLength = plain.record.length;
    } else {
        // A new user adopts the record's digest. An existing user must already hold the same
        // digest.
        if (record.digest != nullptr) {
            result = newUser ? tcsDatabaseSetUserData(user.get(), DSS_BLOB_USER_KEY_DIGEST, record.digest,
                                                      TCS_EX_BOUND_DIGEST_SIZE)
                             : checkDigest(user.get(), record.digest);
        }
        // The second part is saved as auth data only for a new user; an existing user keeps what
        // it already has.
        if (result == TCS_RESULT_OK && newUser && record.secondLength != 0) {
            result = tcsDatabaseSetUserData(user.get(), DSS_BLOB_USER_AUTH_DATA, record.second, record.secondLength);
        }
        if (result == TCS_RESULT_OK && scsSensorIsPEKSecurityEnabled(control) == 1) {
            // The cache call takes a non-const view, which here wraps the caller's own record
            // bytes.
            ScsReplyView view{record.recordLength, const_cast<uint8_t*>(record.record)};
            result = scsSensorCacheMatchDataAndTemplate(control, &view, nullptr, 0);
        }
        packed = record.record;
        packedLength = record.recordLength;
    }
    SecretBytes stored;
    if (result == TCS_RESULT_OK) {
        // The stored blob is one format byte followed by the packed record. storedFinger checks
        // that byte and skips it before reading the finger.
        const uint8_t format = DSS_TEMPLATE_FORMAT_PACKED;
        stored.append(&format, 1);
        if (packedLength != 0) stored.append(packed, packedLength);
        result = _tcsDatabaseSetTemplateDataSync(dbTemplateOf(templ.get()), DSS_BLOB_TEMPLATE_RECORD, stored.data(),
                                                 stored.size());
    }
    if (result == TCS_RESULT_OK && bound) {
        TemplateHandle readBack;
        // A bound record is read back through the database for this sensor. If that read fails,
        // undo deletes the new template and any new user.
        result = tcsDatabaseExGetTemplateData(templ.get(), sensorHandle, readBack.out());
    }
    if (result != TCS_RESULT_OK) return result;
    // keep() stops undo from deleting anything. The template is then closed before the user, and
    // the template's close result takes precedence over the user's.
    undo.keep();
    result = templ.reset();
    const TcsResult closed = user.reset();
    return result != TCS_RESULT_OK ? result : closed;
}

}  // extern "C"
