// Checksums: published vectors for each algorithm, the equality of the table
// and instruction CRC-32C routines, the reference context rules of SHA-256
// and BLAKE2b, and the super blocks of real filesystems of every checksum
// type verified through the dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/blake2b.h"
#include "base/checksum.h"
#include "base/cpu-features.h"
#include "base/crc32c.h"
#include "base/endian.h"
#include "base/sha256.h"
#include "base/utils.h"
#include "kernel-shared/super.h"
#include "fixture.h"

// Feeds fixed inputs to the digest routines and compares the raw output bytes, printed as
// lower-case hex, with known answers. The first tests go through csum_by_type, which picks the
// algorithm from a type number and fills a 32-byte buffer; the later ones call the CRC-32C,
// SHA-256 and BLAKE2b code directly to check return codes and context state. The last test
// recomputes checksums stored in mkfs images. The CPU flags are shared by the whole process, so a
// test that limits them also restores them before it ends.
static std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The bytes 0 to 255 three times. The 768 bytes are exactly 12 blocks of 64 and 6 blocks of 128,
// so a digest must also handle input that ends right on a block boundary.
static std::vector<uint8_t> pattern768() {
    std::vector<uint8_t> v;
    for (int r = 0; r < 3; r++)
        for (int i = 0; i < 256; i++) v.push_back(uint8_t(i));
    return v;
}

TEST(BtrfsChecksum, DigestVectorsByType) {
    struct row {
        int type;
        std::string input;
        std::string digest;  // digest bytes as stored
    } rows[] = {
        {0, "", "00000000"},
        {0, "123456789", "839206e3"},  // 0xE3069283 stored little-endian
        {1, "", "99e9d85137db46ef"},   // XXH64("") = 0xEF46DB3751D8E999
        {2, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {2, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {3, "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {3, "abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    };
    for (const row &r : rows) {
        uint8_t out[32];
        // The filler makes bytes that the dispatch leaves unwritten visible in the tail loop
        // below.
        memset(out, 0xAA, sizeof out);
        ASSERT_EQ(csum_by_type(r.type, reinterpret_cast<const uint8_t *>(r.input.data()), out, r.input.size()), 0);
        // Two hex digits stand for one byte: "839206e3" gives n = 4, so out[4] to out[31] must be
        // zero.
        size_t n = r.digest.size() / 2;
        EXPECT_EQ(hex(out, n), r.digest) << "type " << r.type << " input '" << r.input << "'";
        for (size_t i = n; i < 32; i++) EXPECT_EQ(out[i], 0) << "dispatch clears the tail";
        EXPECT_EQ(size_t(csum_type_size(r.type)), n);
    }
    // Multi-block inputs cross the 64- and 128-byte block boundaries.
    std::vector<uint8_t> p = pattern768();
    uint8_t out[32];
    csum_by_type(2, p.data(), out, p.size());
    EXPECT_EQ(hex(out, 32), "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363");
    csum_by_type(3, p.data(), out, p.size());
    EXPECT_EQ(hex(out, 32), "b8007121274217790e2923e0ad7027986e5a99d5531ef6ae7d294140fc81615d");
}

TEST(BtrfsChecksum, TypeTableAndUnknownType) {
    EXPECT_EQ(csum_type_count(), 4);
    EXPECT_STREQ(csum_type_name(1), "xxhash64");
    EXPECT_STREQ(csum_type_driver(0), "crc32c");
    EXPECT_STREQ(csum_type_driver(3), "blake2b-256");
    // A super block's checksum size follows its type field; unknown types have none.
    const struct {
        uint16_t type;
        int size;
    } sizes[] = {{0, 4}, {1, 8}, {2, 32}, {3, 32}, {4, 0}, {0xFFFF, 0}};
    // Apart from the type field the block stays zero, so the size can come from nothing but the
    // two bytes at 0xC4.
    uint8_t sb[4096] = {};
    for (const auto &t : sizes) {
        put_le16(sb + 0xC4, t.type);
        EXPECT_EQ(super_csum_size(sb), t.size) << t.type;
    }
    uint8_t out[32];
    testing::internal::CaptureStderr();
    // With length 0 there is no input to read, so the unfilled out can serve as both arguments.
    EXPECT_EQ(csum_by_type(4, out, out, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unknown csum type: 4\n");
    char text[80];
    // The text shows the bytes in stored order, 83 first, and not as a little-endian number.
    const uint8_t crc[4] = {0x83, 0x92, 0x06, 0xe3};
    csum_to_text(0, crc, text);
    EXPECT_STREQ(text, "0x839206e3");
}

TEST(BtrfsChecksum, Crc32cRoutinesAgreeAtAnyAlignment) {
    std::mt19937_64 rng(7);
    // The 16 spare bytes cover the largest start offset: 7 + 9000 = 9007 stays inside 9016.
    std::vector<uint8_t> buf(9000 + 16);
    for (auto &b : buf) b = uint8_t(rng());
    // The instruction routine may only run on a processor that has SSE4.2; elsewhere the direct
    // call would be an illegal instruction.
    bool have_sse42 = __builtin_cpu_supports("sse4.2");
    // Lengths just below, at and above 8 exercise the split between whole words and single tail
    // bytes; 0 takes no data at all.
    for (uint32_t len : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1000u, 4096u, 9000u}) {
        for (int shift = 0; shift < 8; shift++) {
            const uint8_t *p = buf.data() + shift;
            uint32_t table = crc32c_table_update(0xFFFFFFFF, p, len);
            EXPECT_EQ(crc32c_extend(0xFFFFFFFF, p, len), table) << len << "/" << shift;
            if (have_sse42) {
                EXPECT_EQ(crc32c_sse42_update(0xFFFFFFFF, p, len), table) << len << "/" << shift;
            }
        }
    }
    // Selecting the accelerated routine keeps every value.
    cpu_features_probe();
    csum_select_implementations();
    // The routines return the running value without the final inversion. Starting from all ones
    // and inverting here gives the usual CRC-32C check value.
    EXPECT_EQ(~crc32c_extend(0xFFFFFFFF, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c_extend(0xFFFFFFFF, buf.data(), 4096), crc32c_table_update(0xFFFFFFFF, buf.data(), 4096));
    // The selection must be repeated after the limit, since lowering the flags and choosing the
    // routines are separate steps.
    cpu_features_limit(cpu_base);
    csum_select_implementations();
    cpu_features_restore();
}

TEST(BtrfsChecksum, CpuFeatureLimit) {
    // The flags are set by hand so that the expected masks do not depend on the machine running
    // the test.
    cpu_flags = cpu_base | cpu_sse2 | cpu_ssse3 | cpu_sse41 | cpu_sse42 | cpu_pclmul | cpu_sha | cpu_avx | cpu_avx2;
    // The named feature is the highest one kept: SSE4.2 stays, while the carry-less multiply, SHA
    // and AVX flags above it go.
    cpu_features_limit(cpu_sse42);
    EXPECT_EQ(cpu_flags, uint64_t(cpu_base | cpu_sse2 | cpu_ssse3 | cpu_sse41 | cpu_sse42));
    // Zero means no limit, so the mask that is already reduced stays as it is.
    cpu_features_limit(0);
    EXPECT_EQ(cpu_flags, uint64_t(cpu_base | cpu_sse2 | cpu_ssse3 | cpu_sse41 | cpu_sse42));
    cpu_features_restore();
    // Restoring goes back to the detected flags, not to the set written by hand at the top.
    EXPECT_EQ(cpu_flags, cpu_flags_detected);
}

TEST(BtrfsChecksum, Sha256ContextStateCodes) {
    sha256_context ctx;
    uint8_t d[32], d2[32];
    EXPECT_EQ(sha256_reset(nullptr), sha_null);
    ASSERT_EQ(sha256_reset(&ctx), sha_success);
    EXPECT_EQ(sha256_input(&ctx, nullptr, 0), sha_success);
    // A null pointer is an error only with a non-zero length. This code is returned but not
    // recorded, as the next input on the same context still succeeds.
    EXPECT_EQ(sha256_input(&ctx, nullptr, 3), sha_null);
    EXPECT_EQ(sha256_input(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3), sha_success);
    EXPECT_EQ(sha256_result(&ctx, d), sha_success);
    EXPECT_EQ(sha256_result(&ctx, d2), sha_success);
    EXPECT_EQ(memcmp(d, d2, 32), 0) << "asking again gives the same digest";
    EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Once the result has been asked for, the context is closed to input. This error is recorded,
    // so the result call that worked twice above now returns it too.
    EXPECT_EQ(sha256_input(&ctx, reinterpret_cast<const uint8_t *>("x"), 1), sha_state_error);
    EXPECT_EQ(sha256_result(&ctx, d), sha_state_error) << "a recorded code sticks";

    // Only a reset clears the recorded code and makes the context usable again.
    sha256_reset(&ctx);
    // Eight bits are a whole byte, which is more than the last partial byte may hold. The refusal
    // is recorded, and the next input returns the same code.
    EXPECT_EQ(sha256_final_bits(&ctx, 0, 8), sha_bad_param);
    EXPECT_EQ(sha256_input(&ctx, reinterpret_cast<const uint8_t *>("a"), 1), sha_bad_param);

    // A five-bit message 01101 (the reference bit-oriented test vector).
    sha256_reset(&ctx);
    // The bits are taken from the top of the byte: 0x68 is 0110 1000, and its upper five bits are
    // 01101.
    EXPECT_EQ(sha256_final_bits(&ctx, 0x68, 5), sha_success);
    sha256_result(&ctx, d);
    EXPECT_EQ(hex(d, 32), "d6d3e02a31a84a8caa9718ed6c2057be09db45e7823eb5079ce7a573a3760f95");

    // SHA-224 shares the SHA-256 context and input routine; its own reset and result calls give
    // the different digest of 28 bytes.
    sha224_reset(&ctx);
    sha256_input(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
    uint8_t d224[28];
    sha224_result(&ctx, d224);
    EXPECT_EQ(hex(d224, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(BtrfsChecksum, Blake2bParametersAndKeyedMode) {
    blake2b_state s;
    // The digest length must lie between 1 and 64, so 0 and 65 are the nearest values outside.
    EXPECT_EQ(blake2b_init(&s, 0), -1);
    EXPECT_EQ(blake2b_init(&s, 65), -1);
    ASSERT_EQ(blake2b_init(&s, 64), 0);
    blake2b_update(&s, "abc", 3);
    uint8_t out[64];
    // A refused buffer size leaves the state open: the call right after it, with 64, still yields
    // the digest.
    EXPECT_EQ(blake2b_final(&s, out, 32), -1) << "output shorter than the digest length";
    ASSERT_EQ(blake2b_final(&s, out, 64), 0);
    EXPECT_EQ(hex(out, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
              "18d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(blake2b_final(&s, out, 64), -1) << "already final";

    uint8_t key[64], msg[255];
    for (int i = 0; i < 64; i++) key[i] = uint8_t(i);
    for (int i = 0; i < 255; i++) msg[i] = uint8_t(i);
    // An empty key is refused here rather than treated as unkeyed hashing, which has blake2b_init.
    EXPECT_EQ(blake2b_init_key(&s, 64, key, 0), -1);
    ASSERT_EQ(blake2b_init_key(&s, 64, key, 64), 0);
    // No message is fed, so this is the keyed digest of empty input, where the key block is all
    // that gets hashed.
    blake2b_final(&s, out, 64);
    EXPECT_EQ(hex(out, 64),
              "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2f"
              "f4233499391653df7aefcbc13fc51568");
    // Fed in uneven pieces, the keyed 32-byte digest of 255 bytes.
    blake2b_init_key(&s, 32, key, 64);
    // The pieces are 1 + 127 + 127 = 255 bytes. The first two fill one 128-byte block exactly, and
    // the third leaves the last block one byte short.
    blake2b_update(&s, msg, 1);
    blake2b_update(&s, msg + 1, 127);
    blake2b_update(&s, msg + 128, 127);
    blake2b_final(&s, out, 32);
    EXPECT_EQ(hex(out, 32), "fe7b76a61787c089141f9e10fca1e5092488d89c62ea793fb2c5b1f849b4f2cb");
}

// Every super block copy that mkfs wrote verifies through the dispatch of its
// own checksum type, and a flipped byte is noticed.
TEST(BtrfsChecksum, RealSuperBlocksOfEveryType) {
    // The position in this array is the checksum type number, so the order must not change.
    const char *names[] = {"csum-crc32c", "csum-xxhash", "csum-sha256", "csum-blake2"};
    for (int type = 0; type < 4; type++) {
        std::string img = btrfs_fixture::image(names[type]);
        // The first two super block copies, at 64 KiB and at 64 MiB.
        for (uint64_t off : {uint64_t(65536), uint64_t(64) << 20}) {
            std::vector<uint8_t> sb = fixture_cache::read_at(img, off, 4096);
            ASSERT_EQ(sb.size(), 4096u);
            ASSERT_EQ(get_le16(sb.data() + 0xC4), type) << names[type];
            EXPECT_EQ(super_csum_size(sb.data()), csum_type_size(type)) << names[type];
            uint8_t out[32];
            // The checksum covers bytes 32 to 4095. The first 32 bytes are the checksum field
            // itself and must stay out of the sum.
            ASSERT_EQ(csum_by_type(type, sb.data() + 32, out, 4096 - 32), 0);
            // All 32 bytes can be compared for every type because the dispatch zeroes what a short
            // digest leaves: CRC-32C gives 4 digest bytes and 28 zeros.
            EXPECT_EQ(memcmp(out, sb.data(), 32), 0) << names[type] << " copy at " << off;
            // Byte 100 lies inside the summed range, so one changed bit there must change the
            // digest. The block is read anew for each copy, so the change does not carry over.
            sb[100] ^= 1;
            csum_by_type(type, sb.data() + 32, out, 4096 - 32);
            EXPECT_NE(memcmp(out, sb.data(), 32), 0);
        }
    }
}
