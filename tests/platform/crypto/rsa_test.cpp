// RSA key objects and operations with the built-in host key, the PKCS#1 v1.5 blocks, the strict
// signature check, and a cross-check with the openssl command line on a key made for the test.

#include "platform/crypto/crypto.h"
#include "platform/crypto/rsa.h"

#include "crypto_test_util.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string.h>

using namespace crypto_test;

namespace {

constexpr uint8_t kExponent65537[4] = {0x01, 0x00, 0x01, 0x00};  // least significant byte first

// Takes the vector by value, so the caller's copy is left as it was. It turns numbers between the
// blob's least-significant-first order and the most-significant-first order that palRsaCryptoInit,
// mp_from_ubin and openssl use.
std::vector<uint8_t> reversed(std::vector<uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// Passing a null key object exports the built-in host key. A failed export is only recorded by
// EXPECT_EQ, so the caller still gets a zero-filled blob of the full size.
std::vector<uint8_t> hostBlob() {
    std::vector<uint8_t> blob(PAL_HOST_KEY_BLOB_DATA_SIZE);
    uint32_t length = uint32_t(blob.size());
    EXPECT_EQ(palCryptoRsaExportPrivateKeyBlobData(nullptr, blob.data(), &length), TCS_RESULT_OK);
    return blob;
}

// A key blob holding only what the readers use: modulus and private exponent, least significant first.
std::vector<uint8_t> blobOf(const std::vector<uint8_t>& modulusLe, const std::vector<uint8_t>& privateLe) {
    // The header and every field other than the two numbers stay zero. modulusLe and privateLe
    // must each fit their region: the OpenSSL set-up passes 256 bytes of each.
    std::vector<uint8_t> blob(PAL_RSA_BLOB_SIZE_2048, 0);
    std::copy(modulusLe.begin(), modulusLe.end(), blob.begin() + PAL_RSA_BLOB_MODULUS_OFFSET);
    std::copy(privateLe.begin(), privateLe.end(), blob.begin() + PAL_RSA_BLOB_PRIVATE_EXPONENT_OFFSET_2048);
    return blob;
}

// Owns a public and a private key object for one key. The destructor passes each pointer's address
// to palCryptoObjectDestroyHandle even when it is null, which KeyObjectResultCodes shows returns
// OK.
struct KeyPair {
    CryptoKeyObject* publicKey = nullptr;
    CryptoKeyObject* privateKey = nullptr;
    KeyPair() = default;
    // The public handle takes the bit length, the 4-byte exponent and a 256-byte modulus least
    // significant first. The private handle takes the whole blob and its size. A failure is
    // recorded and leaves the pointer as the call set it.
    KeyPair(const std::vector<uint8_t>& modulusLe, const std::vector<uint8_t>& blob) {
        EXPECT_EQ(palCryptoRsaCreatePublicKeyHandle(2048, kExponent65537, modulusLe.data(), &publicKey), TCS_RESULT_OK);
        EXPECT_EQ(palCryptoRsaCreatePrivateKeyHandle(uint32_t(blob.size()), blob.data(), &privateKey), TCS_RESULT_OK);
    }
    ~KeyPair() {
        palCryptoObjectDestroyHandle(&publicKey);
        palCryptoObjectDestroyHandle(&privateKey);
    }
};

// Pairs the host blob (private side) with the exported modulus (public side). The pair is
// allocated on the heap so the suite's static pointer can hold it from SetUpTestSuite to
// TearDownTestSuite.
KeyPair* hostKeyPair() {
    const auto blob = hostBlob();
    std::vector<uint8_t> modulus(256);
    uint32_t bits = 0;
    // As in hostBlob, a null key object selects the host key. The modulus comes out in the blob's
    // own order: HostKeyExportsAreOneConsistentKey compares it with blob bytes 20 to 275.
    EXPECT_EQ(palCryptoRsaExportPublicKey(&bits, nullptr, modulus.data(), 256), TCS_RESULT_OK);
    EXPECT_EQ(bits, 2048u);
    return new KeyPair(modulus, blob);
}

// Checks that the signature fills all 256 bytes, as a 2048-bit key gives. The bytes are returned
// as palCryptoRsaSign writes them, least significant first; the openssl cross-check reverses them
// for that reason.
std::vector<uint8_t> sign(const std::vector<uint8_t>& hash, uint32_t id, const CryptoKeyObject* key) {
    std::vector<uint8_t> signature(256);
    uint32_t length = 256;
    EXPECT_EQ(palCryptoRsaSign(hash.data(), uint32_t(hash.size()), id, signature.data(), &length, key), TCS_RESULT_OK);
    EXPECT_EQ(length, 256u);
    return signature;
}

// palCryptoInitialize runs once and the host key pair is built once for every test in the suite.
// CryptoRsaOpenSsl derives from this fixture and hides keys_ behind a member of its own.
class CryptoRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come before hostKeyPair, which exports the host key through the crypto layer.
        palCryptoInitialize();
        keys_ = hostKeyPair();
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static KeyPair* keys_;
};

KeyPair* CryptoRsa::keys_ = nullptr;

// The RSA layer's context for the host key, numbers most significant byte first.
struct HostContext {
    // Value-initialised, so the context starts zeroed before palRsaCryptoInit fills it.
    PalRsaContext context{};
    HostContext() {
        const auto blob = hostBlob();
        // Blob bytes 20..275 hold the modulus and 916..1171 the private exponent, 256 bytes each,
        // least significant first. They are reversed because palRsaCryptoInit takes numbers most
        // significant first.
        const auto n = reversed({blob.begin() + 20, blob.begin() + 276});
        const auto d = reversed({blob.begin() + 916, blob.begin() + 1172});
        // The same exponent as kExponent65537, but three bytes long and most significant first, as
        // palRsaCryptoInit reads numbers.
        const uint8_t e[3] = {0x01, 0x00, 0x01};
        EXPECT_EQ(palRsaCryptoInit(&context, n.data(), 256, e, 3, d.data(), 256), TCS_RESULT_OK);
    }
    ~HostContext() { palRsaCryptoFree(&context); }
    // Signs a hand-made block with the private key, as a forger with a broken verifier in mind would.
    std::vector<uint8_t> rawSign(const std::vector<uint8_t>& block) {
        // The private-key operation is applied to the block as given, with no padding or hashing.
        // Any layout from type1Block therefore becomes a signature. The result is most significant
        // first, so callers reverse it before palCryptoRsaVerify.
        std::vector<uint8_t> out(256);
        uint32_t length = 256;
        EXPECT_EQ(palRsaPrivateKeyOperation(&context, block.data(), uint32_t(block.size()), out.data(), &length),
                  TCS_RESULT_OK);
        return out;
    }
};

// Lays out 00, type, ffCount 0xFF bytes, 00, then the message, and fills the rest with 0xEE up to
// 256 bytes. For the standard layout ffCount is 256 - 3 - message size, e.g. 202 for a 19-byte
// prefix plus a 32-byte hash. A block longer than 256 bytes is cut by the resize.
std::vector<uint8_t> type1Block(const std::vector<uint8_t>& message, uint32_t ffCount, uint8_t type = 1) {
    std::vector<uint8_t> block;
    block.reserve(256 + ffCount + message.size());
    block.push_back(0x00);
    block.push_back(type);
    block.insert(block.end(), ffCount, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    block.resize(256, 0xEE);  // anything after the message is junk
    return block;
}

// a is taken by value, so the caller's vector is unchanged and the result is built in place.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The prefixes put before a hash in a signature block: 19 bytes here and 18 for MD5. A full
// block's message is therefore 51 bytes for SHA-256 and 34 for MD5.
const auto kSha256Info = hex("3031300d060960864801650304020105000420");
const auto kMd5Info = hex("3020300c06082a864886f70d020505000410");

}  // namespace

TEST_F(CryptoRsa, HostKeyExportsAreOneConsistentKey) {
    const auto blob = hostBlob();
    // The first two bytes, then the 18 header bytes at offsets 2..19, are compared with fixed
    // values.
    EXPECT_EQ(blob[0], 7);
    EXPECT_EQ(blob[1], 2);
    EXPECT_EQ(toHex(blob.data() + 2, 18), "000000240000525341320008000001000100");
    // The 12 bytes past the 2048-bit blob region, to the end of the exported data, must all be
    // zero.
    EXPECT_EQ(toHex(blob.data() + PAL_RSA_BLOB_SIZE_2048, 12), std::string(24, '0'));

    std::vector<uint8_t> modulus(256);
    uint32_t bits = 0;
    ASSERT_EQ(palCryptoRsaExportPublicKey(&bits, nullptr, modulus.data(), 256), TCS_RESULT_OK);
    // The public export and the blob give the same modulus bytes in the same order.
    EXPECT_EQ(toHex(modulus), toHex(blob.data() + 20, 256));

    // prime1 x prime2 = modulus.
    mp_int p, q, n, product;
    ASSERT_EQ(mp_init_multi(&p, &q, &n, &product, nullptr), MP_OKAY);
    // The primes sit at 276..403 and 404..531, 128 bytes each, least significant first. They are
    // reversed because mp_from_ubin reads most significant first.
    const auto pBe = reversed({blob.begin() + 276, blob.begin() + 404});
    const auto qBe = reversed({blob.begin() + 404, blob.begin() + 532});
    const auto nBe = reversed(modulus);
    ASSERT_EQ(mp_from_ubin(&p, pBe.data(), 128), MP_OKAY);
    ASSERT_EQ(mp_from_ubin(&q, qBe.data(), 128), MP_OKAY);
    ASSERT_EQ(mp_from_ubin(&n, nBe.data(), 256), MP_OKAY);
    ASSERT_EQ(mp_mul(&p, &q, &product), MP_OKAY);
    // An equal product shows the blob's primes belong to the modulus that the public export gives.
    EXPECT_EQ(mp_cmp(&product, &n), MP_EQ);
    mp_clear_multi(&p, &q, &n, &product, nullptr);

    // A 1000-byte buffer is refused and length is set to the 1184 bytes needed. A 128-byte modulus
    // buffer is refused the same way.
    uint32_t small = 1000;
    EXPECT_EQ(palCryptoRsaExportPrivateKeyBlobData(nullptr, modulus.data(), &small), TCS_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 1184u);
    EXPECT_EQ(palCryptoRsaExportPublicKey(&bits, nullptr, modulus.data(), 128), TCS_RESULT_BUFFER_TOO_SMALL);
}

TEST_F(CryptoRsa, SignaturesVerifyOnlyWithTheirHashAndId) {
    struct Case {
        uint32_t id;
        size_t hashLength;
    };
    // Each hash id with its digest length. The raw id is given 36 bytes.
    for (const Case& c : std::initializer_list<Case>{{PAL_CRYPTO_SHA256, 32}, {PAL_CRYPTO_SHA1, 20},
                                                      {PAL_CRYPTO_MD5, 16}, {PAL_CRYPTO_HASH_RAW, 36}}) {
        SCOPED_TRACE(c.id);
        // The seed c.id + 1 gives each case a different hash.
        const auto hash = pattern(c.hashLength, c.id + 1);
        const auto signature = sign(hash, c.id, keys_->privateKey);
        EXPECT_EQ(palCryptoRsaVerify(signature.data(), 256, hash.data(), uint32_t(hash.size()), c.id, keys_->publicKey),
                  TCS_RESULT_OK);
        // Changed at its first byte and at its last: a check that stops short of the end misses the latter.
        for (size_t at : {size_t(0), hash.size() - 1}) {
            auto otherHash = hash;
            // Flipping the lowest bit changes one byte and nothing else.
            otherHash[at] ^= 1;
            EXPECT_EQ(palCryptoRsaVerify(signature.data(), 256, otherHash.data(), uint32_t(hash.size()), c.id,
                                         keys_->publicKey),
                      TCS_RESULT_ERROR)
                << at;
        }
        auto tampered = signature;
        // A bit flipped in the middle of the signature gives some arbitrary block after the public
        // operation. That can be refused as ERROR or INVALID, so the test only requires a result
        // other than OK.
        tampered[100] ^= 0x40;
        EXPECT_NE(palCryptoRsaVerify(tampered.data(), 256, hash.data(), uint32_t(hash.size()), c.id, keys_->publicKey),
                  TCS_RESULT_OK);
    }
    // A SHA-256 signature checked as SHA-1 fails on the prefix.
    const auto hash = pattern(32, 9);
    const auto signature = sign(hash, PAL_CRYPTO_SHA256, keys_->privateKey);
    EXPECT_EQ(palCryptoRsaVerify(signature.data(), 256, hash.data(), 32, PAL_CRYPTO_SHA1, keys_->publicKey),
              TCS_RESULT_ERROR);
}

TEST_F(CryptoRsa, VerificationComparesTheWholeRebuiltBlock) {
    // Gives raw private-key signing, so blocks that palCryptoRsaSign would never produce can be
    // presented to palCryptoRsaVerify.
    HostContext host;
    const auto hash = pattern(32, 3);
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        uint32_t id;
        TcsResult expected;
    };
    const std::vector<uint8_t> md5 = pattern(16, 4);
    // Copied, so kMd5Info keeps its standard bytes.
    auto md5Info = kMd5Info;
    md5Info[3] ^= 0x01;  // differs from the standard prefix, but not in its algorithm byte
    // The padding counts are chosen so each block is exactly 256 bytes: 256 - 3 minus 51 (prefix
    // and hash), 32 (bare hash), 55 (four extra bytes) or 34 (MD5). The short-padding case has
    // only four 0xFF bytes, with the prefixed hash at bytes 7..57 and 198 bytes of 0xEE after it.
    const Case cases[] = {
        {"standard block", type1Block(concat(kSha256Info, hash), 256 - 3 - 51), PAL_CRYPTO_SHA256, TCS_RESULT_OK},
        {"bare SHA-256 hash", type1Block(hash, 256 - 3 - 32), PAL_CRYPTO_SHA256, TCS_RESULT_OK},
        {"block type 2", type1Block(concat(kSha256Info, hash), 256 - 3 - 51, 2), PAL_CRYPTO_SHA256,
         TCS_RESULT_INVALID},
        {"junk after the hash", type1Block(concat(concat(kSha256Info, hash), {1, 2, 3, 4}), 256 - 3 - 55),
         PAL_CRYPTO_SHA256, TCS_RESULT_ERROR},
        {"short padding, junk before the hash", type1Block(concat(kSha256Info, hash), 4), PAL_CRYPTO_SHA256,
         TCS_RESULT_INVALID},
        {"padding cut short by junk", type1Block(concat(concat({9, 9, 9, 9}, kSha256Info), hash), 256 - 3 - 55),
         PAL_CRYPTO_SHA256, TCS_RESULT_ERROR},
        {"MD5 prefix with a wrong byte", type1Block(concat(md5Info, md5), 256 - 3 - 34), PAL_CRYPTO_MD5,
         TCS_RESULT_ERROR},
    };
    for (const Case& c : cases) {
        const auto signature = host.rawSign(c.block);
        // The MD5 case is checked against its 16-byte pattern; every other case against the
        // SHA-256 hash.
        const auto& expectedHash = c.id == PAL_CRYPTO_MD5 ? md5 : hash;
        // rawSign gives most significant first; reversing it gives the order palCryptoRsaVerify
        // takes.
        EXPECT_EQ(palCryptoRsaVerify(reversed(signature).data(), 256, expectedHash.data(),
                                     uint32_t(expectedHash.size()), c.id, keys_->publicKey),
                  c.expected)
            << c.what;
    }
    // The signature as the signer wrote it (most significant byte first) is refused: the caller
    // reverses it.
    const auto signature = host.rawSign(cases[0].block);
    EXPECT_NE(palCryptoRsaVerify(signature.data(), 256, hash.data(), uint32_t(hash.size()), PAL_CRYPTO_SHA256,
                                 keys_->publicKey),
              TCS_RESULT_OK);
}

TEST_F(CryptoRsa, EncryptDecryptRoundTripAndLengthLimit) {
    std::vector<uint8_t> cipher(256), plain(256);
    // 245 is 256 - 11: the longest message that leaves room for 00, the type byte, eight padding
    // bytes and the separator in a 256-byte block.
    for (uint32_t length : {0u, 1u, 24u, 245u}) {
        const auto message = pattern(length + 1, length);  // never a null pointer, also for length 0
        uint32_t cipherLength = 256, plainLength = 256;
        ASSERT_EQ(palCryptoRsaEncrypt(message.data(), length, cipher.data(), &cipherLength, keys_->publicKey),
                  TCS_RESULT_OK);
        // The ciphertext is always modulus-long, whatever the message length.
        EXPECT_EQ(cipherLength, 256u);
        ASSERT_EQ(palCryptoRsaDecrypt(cipher.data(), 256, plain.data(), &plainLength, keys_->privateKey), TCS_RESULT_OK);
        // Comparing hex over plainLength bytes checks both the recovered length and the content.
        EXPECT_EQ(toHex(plain.data(), plainLength), toHex(message.data(), length)) << length;
    }
    // One byte past the limit. This layer reports BAD_PARAM, while palPKCS1_1_5_encode reports
    // INVALID for the same length.
    const auto tooLong = pattern(246);
    uint32_t cipherLength = 256;
    EXPECT_EQ(palCryptoRsaEncrypt(tooLong.data(), 246, cipher.data(), &cipherLength, keys_->publicKey),
              TCS_RESULT_BAD_PARAM);

    // A short out buffer learns the needed length.
    const auto message = pattern(40);
    ASSERT_EQ(palCryptoRsaEncrypt(message.data(), 40, cipher.data(), &cipherLength, keys_->publicKey), TCS_RESULT_OK);
    // 10 bytes is less than the 40-byte message. The call fails and sets plainLength to the needed
    // 40.
    uint32_t plainLength = 10;
    EXPECT_EQ(palCryptoRsaDecrypt(cipher.data(), 256, plain.data(), &plainLength, keys_->privateKey),
              TCS_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(plainLength, 40u);
    // 100 bytes is below the 256 a ciphertext needs, so cipherLength is set back to 256.
    cipherLength = 100;
    EXPECT_EQ(palCryptoRsaEncrypt(message.data(), 40, cipher.data(), &cipherLength, keys_->publicKey),
              TCS_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(cipherLength, 256u);
}

TEST_F(CryptoRsa, Pkcs1BlocksAndOperations) {
    // Type 2 padding: random, never zero, at least eight bytes; 245 bytes is the limit for k = 256.
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> block(256);
        uint32_t length = 256;
        // Five message bytes in a 256-byte block leave 248 padding bytes at 2..249, the separator
        // at 250 and the message at 251..255.
        ASSERT_EQ(palPKCS1_1_5_encode(pattern(5).data(), 5, 2, 2048, block.data(), &length), TCS_RESULT_OK);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 2);
        EXPECT_TRUE(std::find(block.begin() + 2, block.begin() + 250, 0) == block.begin() + 250);
        EXPECT_EQ(block[250], 0);
        std::vector<uint8_t> message(256);
        uint32_t messageLength = 256;
        ASSERT_EQ(palPKCS1_1_5_decode(block.data(), 256, 2, 2048, message.data(), &messageLength), TCS_RESULT_OK);
        EXPECT_EQ(toHex(message.data(), messageLength), toHex(pattern(5)));
    }
    std::vector<uint8_t> block(256);
    uint32_t length = 256;
    // 246 bytes is above the 245-byte limit.
    EXPECT_EQ(palPKCS1_1_5_encode(pattern(246).data(), 246, 2, 2048, block.data(), &length), TCS_RESULT_INVALID);
    // One byte short of the 256-byte block. The call fails and reports the length it needs.
    length = 255;
    EXPECT_EQ(palPKCS1_1_5_encode(pattern(5).data(), 5, 1, 2048, block.data(), &length), TCS_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);

    struct Bad {
        const char* what;
        std::vector<uint8_t> block;
        uint32_t type;
    };
    // Each block is only 12 bytes. "Padding of seven" has one nonzero byte fewer than the eight
    // required before its zero. "No separator" has no zero after the type byte. The type 1 case
    // breaks its 0xFF run with 0x01.
    const Bad bad[] = {
        {"first byte not zero", {0x01, 0x02, 1, 1, 1, 1, 1, 1, 1, 1, 0x00, 0xAA}, 2},
        {"wrong block type", {0x00, 0x01, 1, 1, 1, 1, 1, 1, 1, 1, 0x00, 0xAA}, 2},
        {"padding of seven", {0x00, 0x02, 1, 1, 1, 1, 1, 1, 1, 0x00, 0xAA, 0xBB}, 2},
        {"no separator", {0x00, 0x02, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2},
        {"type 1 run not ended by zero", {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 1},
    };
    for (const Bad& b : bad) {
        uint32_t outLength = 256;
        // Each block is decoded at its real length of 12 bytes, not 256.
        EXPECT_EQ(palPKCS1_1_5_decode(b.block.data(), uint32_t(b.block.size()), b.type, 2048, block.data(), &outLength),
                  TCS_RESULT_INVALID)
            << b.what;
    }

    // The older pair: build and strip.
    std::vector<uint8_t> older(256);
    // 30 bytes in 256 put the separator at 225 and the message at 226..255, so bytes 2..224 must
    // all be nonzero.
    ASSERT_EQ(rsa_add_padding(pattern(30).data(), 30, 2, older.data(), 256), TCS_RESULT_OK);
    EXPECT_TRUE(std::find(older.begin() + 2, older.begin() + 225, 0) == older.begin() + 225);
    std::vector<uint8_t> stripped(256);
    uint32_t strippedLength = 256;
    // Stripping takes no block type, only the padded block.
    ASSERT_EQ(rsa_strip_padding(older.data(), 256, stripped.data(), &strippedLength), TCS_RESULT_OK);
    EXPECT_EQ(toHex(stripped.data(), strippedLength), toHex(pattern(30)));
    // 246 bytes is too long for a 256-byte block with type 1 as well.
    EXPECT_EQ(rsa_add_padding(pattern(246).data(), 246, 1, older.data(), 256), TCS_RESULT_BAD_PARAM);

    // A result with leading zero bytes is still modulus-long.
    HostContext host;
    const uint8_t one = 1;
    std::vector<uint8_t> out(256, 0xCC);
    uint32_t outLength = 256;
    // 1 raised to any power is 1, so the result is 255 zero bytes then 0x01. The 0xCC fill shows
    // every output byte is written.
    ASSERT_EQ(palRsaPrivateKeyOperation(&host.context, &one, 1, out.data(), &outLength), TCS_RESULT_OK);
    EXPECT_EQ(outLength, 256u);
    EXPECT_EQ(toHex(out), std::string(510, '0') + "01");
    // An input not below the modulus is refused.
    const auto blob = hostBlob();
    // Reversed to most significant first, as the RSA layer takes numbers. An input equal to n is
    // not below the modulus.
    const auto modulus = reversed({blob.begin() + 20, blob.begin() + 276});
    outLength = 256;
    EXPECT_EQ(palRsaPublicKeyOperation(&host.context, modulus.data(), 256, out.data(), &outLength), TCS_RESULT_INVALID);
    EXPECT_EQ(palRsaEncrypt(&host.context, 2, 2, &one, 1, out.data(), &outLength), TCS_RESULT_INVALID);
}

TEST_F(CryptoRsa, KeyObjectResultCodes) {
    // Preset to a nonzero value, to show that a failing create sets *key to null.
    CryptoKeyObject* key = reinterpret_cast<CryptoKeyObject*>(uintptr_t(1));
    std::vector<uint8_t> modulus(256, 0x11), out(256);
    EXPECT_EQ(palCryptoRsaCreatePublicKeyHandle(512, kExponent65537, modulus.data(), &key), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(palCryptoRsaCreatePublicKeyHandle(2048, kExponent65537, nullptr, &key), TCS_RESULT_NULL_POINTER);
    // A 100-byte blob is refused as a bad size. A 1172-byte size with null data reports the null
    // pointer instead.
    EXPECT_EQ(palCryptoRsaCreatePrivateKeyHandle(100, modulus.data(), &key), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palCryptoRsaCreatePrivateKeyHandle(1172, nullptr, &key), TCS_RESULT_NULL_POINTER);

    const auto hash = pattern(20);
    uint32_t length = 256;
    // Signing with a public key object is refused. Hash id 4 is reported as not implemented, and a
    // null hash as a null pointer.
    EXPECT_EQ(palCryptoRsaSign(hash.data(), 20, 1, out.data(), &length, keys_->publicKey), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palCryptoRsaSign(hash.data(), 20, 4, out.data(), &length, keys_->privateKey),
              TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palCryptoRsaSign(nullptr, 20, 1, out.data(), &length, keys_->privateKey), TCS_RESULT_NULL_POINTER);
    // Verify, encrypt and decrypt each refuse the wrong kind of key object.
    EXPECT_EQ(palCryptoRsaVerify(out.data(), 256, hash.data(), 20, 1, keys_->privateKey), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palCryptoRsaVerify(out.data(), 256, hash.data(), 20, 4, keys_->publicKey), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palCryptoRsaEncrypt(hash.data(), 20, out.data(), &length, keys_->privateKey), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palCryptoRsaDecrypt(out.data(), 256, out.data(), &length, keys_->publicKey), TCS_RESULT_BAD_PARAM);

    uint32_t bits = 0;
    EXPECT_EQ(palCryptoRsaExportPrivateKey(&bits, out.data(), modulus.data(), keys_->privateKey), TCS_RESULT_BAD_PARAM);
    // Both are preset to the suite's live keys. Generation returns OK but sets both to null, so
    // the suite's objects are untouched and nothing new needs destroying.
    CryptoKeyObject* generatedPublic = keys_->publicKey;
    CryptoKeyObject* generatedPrivate = keys_->privateKey;
    EXPECT_EQ(palCryptoRsaGenerateKeypair(2048, &generatedPublic, &generatedPrivate), TCS_RESULT_OK);
    EXPECT_EQ(generatedPublic, nullptr);
    EXPECT_EQ(generatedPrivate, nullptr);

    // These entry points only report NOT_IMPLEMENTED.
    EXPECT_EQ(palCryptoEccEllipticCurveSet(1), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palCryptoECDSAVerify(out.data(), 64, hash.data(), 20, keys_->publicKey), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palCryptoProtectMemory(out.data(), 16), TCS_RESULT_NOT_IMPLEMENTED);
    CryptoKeyObject* none = nullptr;
    // Destroying through a null handle succeeds, which KeyPair's destructor relies on for a pair
    // that was never filled.
    EXPECT_EQ(palCryptoObjectDestroyHandle(&none), TCS_RESULT_OK);
}

TEST_F(CryptoRsa, SelfTestPassesWithTheHostKey) {
    // The self-test prints its results; the exact text, tabs and dot leaders included, is
    // compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(test_palCryptoRSA(), TCS_RESULT_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\t RSA-2048 enc/dec.......................passed\n"
              "\t RSA-2048 sign/verify...................passed\n");
}

// The same key on both sides: signatures and ciphertexts made here are accepted by openssl and the
// reverse. Skipped when the openssl command is not on this machine.
class CryptoRsaOpenSsl : public CryptoRsa {
protected:
    void SetUp() override {
        // std::system runs the shell's command -v, which gives nonzero when openssl cannot be
        // found.
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not on PATH";
        dir_ = tovtest::scratchFolder("rsa");
        ASSERT_FALSE(dir_.empty());
        // A new key is generated for each test. It is written as key.pem, its public half as
        // pub.pem, and its numbers as text in key.txt.
        ASSERT_EQ(run("openssl genrsa -out key.pem 2048"), 0);
        ASSERT_EQ(run("openssl rsa -in key.pem -pubout -out pub.pem"), 0);
        ASSERT_EQ(run("openssl rsa -in key.pem -noout -text > key.txt"), 0);
        const std::string text = read("key.txt");
        modulusBe_ = field(text, "modulus:");
        const auto privateBe = field(text, "privateExponent:");
        ASSERT_EQ(modulusBe_.size(), 256u);
        // The private exponent can be shorter than 256 bytes. After reversal it is padded with
        // zero high bytes to fill its blob region.
        ASSERT_LE(privateBe.size(), 256u);
        auto privateLe = reversed(privateBe);
        privateLe.resize(256, 0);
        // This keys_ is the fixture's own member, hiding the suite's host pair, so the test below
        // signs and verifies with the openssl key.
        keys_.reset(new KeyPair(reversed(modulusBe_), blobOf(reversed(modulusBe_), privateLe)));
    }
    void TearDown() override {
        // The key objects are destroyed before their scratch folder is removed.
        keys_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    int run(const std::string& command) {
        // Runs in dir_ with all output discarded, and returns std::system's status, which is 0 on
        // success.
        return std::system(("cd " + dir_ + " && (" + command + ") >/dev/null 2>&1").c_str());
    }
    std::string read(const std::string& name) {
        // A missing file gives an empty string.
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<uint8_t> readBytes(const std::string& name) {
        const std::string s = read(name);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    void write(const std::string& name, const std::vector<uint8_t>& data) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    // A number of the key's text form: "name:" then lines of hex bytes separated by colons.
    static std::vector<uint8_t> field(const std::string& text, const std::string& name) {
        // The first getline drops the rest of the "name:" line. Every following line that starts
        // with a space holds colon-separated hex bytes. After that, leading zero bytes are dropped
        // only while more than 256 remain, so a 257-byte modulus with a zero sign byte becomes 256
        // and a shorter exponent keeps its length.
        std::vector<uint8_t> value;
        std::istringstream lines(text.substr(text.find(name) + name.size()));
        std::string line;
        std::getline(lines, line);
        // Stops at the first line not starting with a space, which is the next field's name.
        while (std::getline(lines, line) && !line.empty() && line[0] == ' ') {
            std::stringstream parts(line);
            std::string byte;
            while (std::getline(parts, byte, ':')) {
                byte.erase(std::remove(byte.begin(), byte.end(), ' '), byte.end());
                // Each colon-separated piece, spaces removed, is one byte in base 16.
                if (!byte.empty()) value.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
            }
        }
        while (value.size() > 256 && value[0] == 0) value.erase(value.begin());
        return value;
    }

    // The scratch folder that every run, read and write works in.
    std::string dir_;
    // The modulus as openssl prints it, most significant first.
    std::vector<uint8_t> modulusBe_;
    std::unique_ptr<KeyPair> keys_;
};

TEST_F(CryptoRsaOpenSsl, SignaturesAndCiphertextsCrossBothWays) {
    const auto message = bytes("a message signed on one side and checked on the other");
    write("message.bin", message);
    uint8_t hash[32];
    // openssl hashes message.bin itself, so this digest must be of the same bytes as the file.
    ASSERT_EQ(palCryptoDigest(message.data(), uint32_t(message.size()), hash, PAL_CRYPTO_SHA256), TCS_RESULT_OK);

    // Ours, checked by openssl (which reads signatures most significant byte first).
    write("ours.sig", reversed(sign({hash, hash + 32}, PAL_CRYPTO_SHA256, keys_->privateKey)));
    // ours.sig was reversed when written, because openssl reads signatures most significant first.
    EXPECT_EQ(run("openssl dgst -sha256 -verify pub.pem -signature ours.sig message.bin"), 0);
    uint8_t sha1[20];
    ASSERT_EQ(palCryptoDigest(message.data(), uint32_t(message.size()), sha1, PAL_CRYPTO_SHA1), TCS_RESULT_OK);
    write("ours1.sig", reversed(sign({sha1, sha1 + 20}, PAL_CRYPTO_SHA1, keys_->privateKey)));
    EXPECT_EQ(run("openssl dgst -sha1 -verify pub.pem -signature ours1.sig message.bin"), 0);

    // openssl's, checked here.
    ASSERT_EQ(run("openssl dgst -sha256 -sign key.pem -out theirs.sig message.bin"), 0);
    // openssl writes most significant first; reversed into the order palCryptoRsaVerify takes.
    const auto theirs = reversed(readBytes("theirs.sig"));
    ASSERT_EQ(theirs.size(), 256u);
    EXPECT_EQ(palCryptoRsaVerify(theirs.data(), 256, hash, 32, PAL_CRYPTO_SHA256, keys_->publicKey), TCS_RESULT_OK);

    // openssl encrypts (PKCS#1 v1.5), we decrypt; we encrypt, openssl decrypts.
    const auto secret = pattern(48, 77);
    write("secret.bin", secret);
    // The padding mode is set to PKCS#1 v1.5 explicitly, to match palCryptoRsaDecrypt.
    ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in secret.bin "
                  "-out theirs.enc"),
              0);
    // Reversed from openssl's order into the order palCryptoRsaDecrypt takes.
    const auto theirCipher = reversed(readBytes("theirs.enc"));
    std::vector<uint8_t> plain(256);
    uint32_t plainLength = 256;
    ASSERT_EQ(palCryptoRsaDecrypt(theirCipher.data(), uint32_t(theirCipher.size()), plain.data(), &plainLength,
                                  keys_->privateKey),
              TCS_RESULT_OK);
    EXPECT_EQ(toHex(plain.data(), plainLength), toHex(secret));

    std::vector<uint8_t> cipher(256);
    uint32_t cipherLength = 256;
    ASSERT_EQ(palCryptoRsaEncrypt(secret.data(), uint32_t(secret.size()), cipher.data(), &cipherLength,
                                  keys_->publicKey),
              TCS_RESULT_OK);
    // Reversed into the most-significant-first order that openssl reads.
    write("ours.enc", reversed(cipher));
    ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in ours.enc -out ours.dec"),
              0);
    EXPECT_EQ(toHex(readBytes("ours.dec")), toHex(secret));
}
