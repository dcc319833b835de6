// RAID5/6 parity generation and recovery with table-driven GF(2^8) arithmetic.
#include "raid56.h"

#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "ctree.h"
#include "raid-profiles.h"

namespace {

// Rebuilds lost RAID5/6 stripes by XOR and by multiplication in GF(2^8), using tables that gf()
// supplies. The stripe array holds the data first, then P, and for RAID6 Q last. raid56_recover
// picks a method by which stripes failed: plain XOR, recomputing both parities, or one of the
// raid6_recov functions. Those two run raid6_gen_pq with a zero buffer in place of each lost data
// stripe and solve for the lost bytes from the difference to the stored parity. Results are
// written into the buffers of the failed stripes.
struct gf_tables {
    uint8_t mul[256][256];
    uint8_t exp[256];      // g^i, exp[255] = 0
    uint8_t inv[256];      // a^-1, inv[0] = 0
    uint8_t exp_inv[256];  // (g^i + 1)^-1
    gf_tables() {
        for (int a = 0; a < 256; a++) {
            for (int b = 0; b < 256; b++) {
                // Shift-and-add multiplication where adding is XOR. A product that grows past 8
                // bits is reduced with 0x11d: 0x80 times 2 is 0x100, which becomes 0x1d.
                unsigned x = unsigned(a), y = unsigned(b), p = 0;
                while (y) {
                    if (y & 1) p ^= x;
                    x <<= 1;
                    if (x & 0x100) x ^= 0x11d;
                    y >>= 1;
                }
                mul[a][b] = uint8_t(p);
            }
        }
        unsigned v = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = uint8_t(v);
            v = mul[v][2];
        }
        exp[255] = 0;
        inv[0] = 0;
        for (int a = 1; a < 256; a++)
            for (int b = 1; b < 256; b++)
                if (mul[a][b] == 1) inv[a] = uint8_t(b);
        // exp[0] ^ 1 is 0 and has no inverse, so entry 0 is 0 and unusable; the lookup in
        // raid6_recov_two_data has an index of at least 1 because b > a.
        for (int i = 0; i < 256; i++) exp_inv[i] = inv[exp[i] ^ 1];
    }
};

const gf_tables &gf() {
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const gf_tables t;
    return t;
}

// Multiplies each byte of a word by 2 in GF(2^8).
inline uint64_t gf_mul2_word(uint64_t v) {
    uint64_t high = v & 0x8080808080808080ULL;
    // Makes 0xff of each byte whose top bit is set: 0x80 gives 0x100 - 0x01. Those bytes then take
    // the 0x1d reduction, while the 0xFE mask removes the bit shifted in from the neighbouring
    // byte.
    uint64_t mask = (high << 1) - (high >> 7);
    return ((v << 1) & 0xFEFEFEFEFEFEFEFEULL) ^ (mask & 0x1D1D1D1D1D1D1D1DULL);
}

}  // namespace

// P is the XOR of the data and Q the XOR of each stripe z times 2^z, both overwritten. Length must
// be a multiple of 8, since whole words are loaded and stored, and n at least 3.
void raid6_gen_pq(int n, size_t length, void **stripes) {
    int z0 = n - 3;
    uint8_t *p = static_cast<uint8_t *>(stripes[n - 2]);
    uint8_t *q = static_cast<uint8_t *>(stripes[n - 1]);
    for (size_t off = 0; off < length; off += 8) {
        uint64_t wp, wq, wd;
        memcpy(&wp, static_cast<uint8_t *>(stripes[z0]) + off, 8);
        wq = wp;
        // Doubling before each XOR builds the powers from the highest stripe down: for n = 5, Q =
        // ((D2 * 2) ^ D1) * 2 ^ D0 = 4 * D2 ^ 2 * D1 ^ D0.
        for (int z = z0 - 1; z >= 0; z--) {
            memcpy(&wd, static_cast<uint8_t *>(stripes[z]) + off, 8);
            wp ^= wd;
            wq = gf_mul2_word(wq) ^ wd;
        }
        memcpy(p + off, &wp, 8);
        memcpy(q + off, &wq, 8);
    }
}

// Stripe dest becomes the XOR of the others, which works alike for a lost data stripe and for
// parity.
int raid5_gen_result(int n, size_t stripe_length, int dest, void **stripes) {
    if (stripe_length != 65536 || n < 2 || dest < 0 || dest >= n) {
        msg_error("invalid parameter for %s", "raid5_gen_result");
        return -22;
    }
    uint8_t *d = static_cast<uint8_t *>(stripes[dest]);
    // With a single other stripe the XOR is just a copy.
    if (n == 2) {
        memcpy(d, stripes[1 - dest], stripe_length);
        return 0;
    }
    memset(d, 0, stripe_length);
    for (int i = 0; i < n; i++) {
        if (i == dest) continue;
        const uint8_t *s = static_cast<const uint8_t *>(stripes[i]);
        for (size_t off = 0; off < stripe_length; off += 8) {
            uint64_t a, b;
            memcpy(&a, d + off, 8);
            memcpy(&b, s + off, 8);
            a ^= b;
            memcpy(d + off, &a, 8);
        }
    }
    return 0;
}

int raid6_recov_two_data(int n, size_t length, int a, int b, void **stripes) {
    if (a < 0 || b <= a || b >= n - 2) return -22;
    uint8_t *zero_a = static_cast<uint8_t *>(calloc(1, length));
    uint8_t *zero_b = static_cast<uint8_t *>(calloc(1, length));
    if (!zero_a || !zero_b) {
        free(zero_a);
        free(zero_b);
        return -12;
    }
    void *da = stripes[a], *db = stripes[b], *p = stripes[n - 2], *q = stripes[n - 1];
    // P and Q of the surviving data land in the buffers of a and b.
    stripes[a] = zero_a;
    stripes[b] = zero_b;
    stripes[n - 2] = da;
    stripes[n - 1] = db;
    raid6_gen_pq(n, length, stripes);
    // The caller's array gets its own pointers back before the zero buffers are freed.
    stripes[a] = da;
    stripes[b] = db;
    stripes[n - 2] = p;
    stripes[n - 1] = q;
    const gf_tables &t = gf();
    // With Da and Db lost, px is Da ^ Db and the Q difference is 2^a * Da ^ 2^b * Db. Dividing the
    // latter by 2^a ^ 2^b leaves Db ^ px / (2^(b-a) ^ 1), so XOR with the pbmul term yields Db.
    // For a = 0, b = 1 and both bytes 1: px = 0, the Q difference is 3, 3 / 3 = 1 = Db, and Da = 1
    // ^ 0.
    const uint8_t *pbmul = t.mul[t.exp_inv[b - a]];
    const uint8_t *qmul = t.mul[t.inv[t.exp[a] ^ t.exp[b]]];
    uint8_t *pa = static_cast<uint8_t *>(da), *qb = static_cast<uint8_t *>(db);
    const uint8_t *pp = static_cast<const uint8_t *>(p), *qq = static_cast<const uint8_t *>(q);
    for (size_t i = 0; i < length; i++) {
        uint8_t px = pp[i] ^ pa[i];
        uint8_t qx = qmul[qq[i] ^ qb[i]];
        uint8_t dbv = pbmul[px] ^ qx;
        pa[i] = dbv ^ px;
        qb[i] = dbv;
    }
    free(zero_a);
    free(zero_b);
    return 0;
}

int raid6_recov_data_p(int n, size_t length, int a, void **stripes) {
    uint8_t *zero = static_cast<uint8_t *>(calloc(1, length));
    if (!zero) return -12;
    void *da = stripes[a], *q = stripes[n - 1];
    // P becomes the XOR of the surviving data and a's buffer their Q.
    stripes[a] = zero;
    stripes[n - 1] = da;
    raid6_gen_pq(n, length, stripes);
    stripes[a] = da;
    stripes[n - 1] = q;
    const gf_tables &t = gf();
    // The Q difference is 2^a times the lost byte, so multiplying by the inverse of 2^a restores
    // it. XORing that byte into the survivors' parity then completes P.
    const uint8_t *qmul = t.mul[t.inv[t.exp[a]]];
    uint8_t *pa = static_cast<uint8_t *>(da), *pp = static_cast<uint8_t *>(stripes[n - 2]);
    const uint8_t *qq = static_cast<const uint8_t *>(q);
    for (size_t i = 0; i < length; i++) {
        uint8_t d = qmul[qq[i] ^ pa[i]];
        pa[i] = d;
        pp[i] ^= d;
    }
    free(zero);
    return 0;
}

int raid56_recover(int n, size_t stripe_length, uint64_t profile, int failed_a, int failed_b, void **stripes) {
    bool raid6 = profile & btrfs_block_group_raid6;
    if (!(profile & btrfs_block_group_raid56_mask) || n < profile_min_devices(profile)) return -22;
    if (failed_a < 0 && failed_b < 0) return 0;
    // Puts a single failure in failed_a, whichever argument named it.
    if (failed_a < 0) {
        failed_a = failed_b;
        failed_b = -1;
    }
    if (failed_b < 0) {
        if (!raid6) return raid5_gen_result(n, stripe_length, failed_a, stripes);
        // Losing P or Q alone leaves all data intact, so both are simply computed again.
        if (failed_a >= n - 2) {
            raid6_gen_pq(n, stripe_length, stripes);
            return 0;
        }
        // Leaving out Q turns the first n - 1 stripes into a RAID5 set with P as its parity.
        return raid5_gen_result(n - 1, stripe_length, failed_a, stripes);
    }
    // One parity cannot replace two stripes; 1 sets this apart from the negative errors.
    if (!raid6) return 1;
    int a = failed_a < failed_b ? failed_a : failed_b;
    int b = failed_a < failed_b ? failed_b : failed_a;
    if (a == n - 2) {  // P and Q
        raid6_gen_pq(n, stripe_length, stripes);
        return 0;
    }
    if (b < n - 2) return raid6_recov_two_data(n, stripe_length, a, b, stripes);
    if (b == n - 2) return raid6_recov_data_p(n, stripe_length, a, stripes);
    // A data stripe and Q.
    if (raid5_gen_result(n - 1, stripe_length, a, stripes)) return -22;
    // Q depends on all data, so it can be computed only once stripe a is restored from P.
    raid6_gen_pq(n, stripe_length, stripes);
    return 0;
}
