// Virtual sensor: encryption of fingerprint data under a capture's security record, see fp_encryption.h.
#include "sim/usb/fp_encryption.h"

#include "sim/usb/sim_crypto.h"

#include <algorithm>
#include <cstring>

namespace simusb {
namespace {

// The record runs 110 bytes: the 4-byte tag and length, a 32-byte key slot at 4, a 32-byte IV slot
// at 36, a 32-byte signing key, two u32 words, then the size code at 4+32+32+32+4+4 = 108 and one
// more byte.
constexpr size_t kRecordLength = 110;
constexpr size_t kKeyAt = 4;
constexpr size_t kIvAt = 36;
constexpr size_t kSizeCodeAt = 108;

}  // namespace

// The size code alone picks how much of the 32-byte key slot is the key. The IV takes the first 16
// bytes of its 32-byte slot. A record shorter than 110 bytes, or a code of 0, 3 or above 4, yields
// no cipher.
std::optional<FpCipher> fpCipherOf(std::span<const uint8_t> record) {
    if (record.size() < kRecordLength) return std::nullopt;
    const uint8_t code = record[kSizeCodeAt];
    const size_t keyLength = code == 1 ? 16 : code == 2 ? 24 : code == 4 ? 32 : 0;
    if (keyLength == 0) return std::nullopt;
    FpCipher cipher;
    cipher.key.assign(record.begin() + kKeyAt, record.begin() + std::ptrdiff_t(kKeyAt + keyLength));
    std::memcpy(cipher.iv, record.data() + kIvAt, sizeof cipher.iv);
    return cipher;
}

// Rounds down to whole 16-byte blocks, so 100 bytes encrypts 96 and leaves 4 plain. With fewer
// than 16 bytes nothing is called and the IV stays as it was.
void fpEncrypt(FpCipher& cipher, std::span<uint8_t> data) {
    const size_t whole = data.size() & ~size_t(15);
    if (whole != 0) crypto::aesCbc(cipher.key, cipher.iv, data.first(whole), true);
}

// Kept as the key followed by its 16-byte IV, so 32, 40 or 48 bytes for a 16, 24 or 32-byte key. A
// null cipher leaves the value empty.
void fpStreamCipherSet(Firmware& fw, const FpCipher* cipher) {
    std::vector<uint8_t>& kept = fw.transient("fpCipher");
    kept.clear();
    if (cipher == nullptr) return;
    kept = cipher->key;
    kept.insert(kept.end(), cipher->iv, cipher->iv + sizeof cipher->iv);
}

// Only the three sizes fpStreamCipherSet can write are taken as a cipher, and the last 16 bytes
// are split back off as the IV. An empty value, after a stop or after a power cycle cleared the
// transients, means plain data.
std::optional<FpCipher> fpStreamCipher(Firmware& fw) {
    const std::vector<uint8_t>& kept = fw.transient("fpCipher");
    if (kept.size() != 32 && kept.size() != 40 && kept.size() != 48) return std::nullopt;
    FpCipher cipher;
    cipher.key.assign(kept.begin(), kept.end() - 16);
    std::copy(kept.end() - 16, kept.end(), cipher.iv);
    return cipher;
}

// Writing the cipher back stores the IV fpEncrypt advanced, so the next transfer continues the CBC
// chain where this one ended. Without the write-back every transfer would start again from the
// record's IV.
void fpStreamEncrypt(Firmware& fw, std::span<uint8_t> data) {
    std::optional<FpCipher> cipher = fpStreamCipher(fw);
    if (!cipher) return;
    fpEncrypt(*cipher, data);
    fpStreamCipherSet(fw, &*cipher);
}

}  // namespace simusb
