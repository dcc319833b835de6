// CRC-32C (Castagnoli) of every XFS metadata checksum, eight bytes per step
// with eight 256-entry tables built at compile time (slicing by 8). Table k
// entry i is the state after byte i followed by k zero bytes.
#include "xfs_util.h"

#include <array>

namespace {

// Computes CRC-32C by table lookup and applies it to metadata blocks that store their own
// checksum. crc32c_update neither presets nor inverts the state, so calls can be chained over
// pieces of a buffer; xfs_start_cksum does both around three such calls. Updating and verifying
// share that function and so agree on how the stored field is treated.
constexpr uint32_t crc32c_poly = 0x82F63B78u;

constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? crc32c_poly : 0);
        t[0][i] = c;
    }
    // Each table advances the previous one's state by one more zero byte.
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto tables = make_tables();
static_assert(tables[0][1] == 0xF26B8303u);

}  // namespace

uint32_t crc32c_update(uint32_t crc, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = tables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
        len--;
    }
    while (len >= 8) {
        // The state folds into the first four bytes. The first byte has seven after it and uses
        // table 7; the last has none and uses table 0.
        uint32_t lo = crc ^ get_le32(p);
        uint32_t hi = get_le32(p + 4);
        crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
              tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
              tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) crc = tables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Counts the checksum field as four zero bytes, so its stored value does not matter. Requires
// crc_off + 4 <= len, or the last length wraps.
uint32_t xfs_start_cksum(const void *buf, size_t len, size_t crc_off) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    uint32_t crc = crc32c_update(0xFFFFFFFFu, b, crc_off);
    crc = crc32c_update(crc, zero, 4);
    crc = crc32c_update(crc, b + crc_off + 4, len - crc_off - 4);
    return ~crc;
}

void xfs_update_cksum(void *buf, size_t len, size_t crc_off) {
    put_le32(static_cast<uint8_t *>(buf) + crc_off, xfs_start_cksum(buf, len, crc_off));
}

bool xfs_verify_cksum(const void *buf, size_t len, size_t crc_off) {
    return get_le32(static_cast<const uint8_t *>(buf) + crc_off) ==
           xfs_start_cksum(buf, len, crc_off);
}
