// Virtual sensor: fingerprint data sent encrypted under the key and IV a capture's security record
// (tag 6) hands over, AES-CBC over whole blocks, the chain running on from transfer to transfer.
#pragma once

#include "sim/usb/firmware.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace simusb {

struct FpCipher {
    std::vector<uint8_t> key;  // 16, 24 or 32 bytes, as the record's key-size code says
    uint8_t iv[16];
};

// The cipher of a security record {u16 6, u16 106, key 32, IV 32, signing key 32, u32 0, u32 0x300,
// u8 key-size code, u8 1}; none for a key-size code that names no key (1: 16 bytes, 2: 24, 4: 32).
std::optional<FpCipher> fpCipherOf(std::span<const uint8_t> record);

// Encrypts the whole blocks of data in place; a tail shorter than a block goes as it is (the host
// decrypts whole blocks only). The IV moves on to the last ciphertext block.
void fpEncrypt(FpCipher& cipher, std::span<uint8_t> data);

// The cipher of a capture read until stopped (transient "fpCipher"): its get-print sets it (none:
// its data goes plain), stop-print and a power loss end it.
void fpStreamCipherSet(Firmware& firmware, const FpCipher* cipher);
std::optional<FpCipher> fpStreamCipher(Firmware& firmware);

// What such a capture sends, encrypted as the chain stands and the chain moved on; plain without one.
void fpStreamEncrypt(Firmware& firmware, std::span<uint8_t> data);

}  // namespace simusb
