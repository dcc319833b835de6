// Clearing an XFS log: the log is zeroed and its first record carries an
// unmount record, so the kernel finds it clean. For a cycle above 1 the
// rest of the log is filled with records of the previous cycle, so that
// the head search lands after the first record and every sequence number
// already stamped in metadata lies behind the new head. Works on a device
// target (uncached buffers) or on a memory area.
#pragma once

#include <cstdint>

struct xfs_buftarg;

constexpr uint32_t xlog_header_magic = 0xFEEDBABE;
constexpr uint32_t xlog_unmount_tid = 0xB0C0D0D0;
constexpr uint8_t xlog_client_log = 0xAA;
constexpr uint8_t xlog_op_unmount = 0x20;
constexpr uint16_t xlog_unmount_magic = 0x556E;
constexpr int xlog_fmt_linux_le = 1;

using xlog_next_block_fn = char *(*)(char *p, int offset, void *priv);

// 0, -22 (both or neither of target and area, no UUID, a target without a
// device, a cycle of 0, or a first record longer than the log), or the
// error of a zeroing or a write the device refused.
int xfslib_log_clear(xfs_buftarg *btp, char *dptr, int64_t start, uint32_t length, const uint8_t *uuid,
                     int version, int sunit, int fmt, int cycle, bool max);
// Formats one record holding an unmount record at p; returns its bytes.
int xfslib_log_header(char *p, const uint8_t *uuid, int version, int sunit, int fmt, int64_t lsn,
                      int64_t tail_lsn, xlog_next_block_fn nextfunc, void *priv);
// p + offset; aborts when `priv` names a buffer and the position leaves it.
char *xfslib_log_next_block(char *p, int offset, void *priv);
