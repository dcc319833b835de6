// The version-2 quota file format on files held in memory (handles with
// callbacks of their own): a new file's layout, the blocks the first entry
// takes, a data block filling up, deletions giving their blocks back, the
// all-zero entry marker, the wrong byte order, seeded runs of writes and
// deletions against a model (each file read back by scanning and by
// looking ids up); the usage context's counting and the grace times.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_endian.h"
#include "mkquota.h"
#include "quotaio.h"
#include "test_f2fs_util.h"

namespace {

// The file behind every memory handle of a test.
std::vector<uint8_t> file_bytes;
uint32_t short_write_at = ~0u;  // a write at this offset stops half-way

uint32_t mem_read(quota_file *, uint64_t offset, void *buf, uint32_t size) {
    if (offset >= file_bytes.size()) return 0;
    uint64_t n = std::min<uint64_t>(size, file_bytes.size() - offset);
    memcpy(buf, file_bytes.data() + offset, n);
    return uint32_t(n);
}

int mem_write(quota_file *qf, uint64_t offset, const void *buf, uint32_t size) {
    uint32_t n = offset == short_write_at ? size / 2 : size;
    if (file_bytes.size() < offset + n) file_bytes.resize(offset + n);
    memcpy(file_bytes.data() + offset, buf, n);
    if (offset + n > qf->filesize) qf->filesize = offset + n;
    return n == size ? int(size) : -5;
}

struct mem_quota_file {
    quota_handle h{};
    explicit mem_quota_file(int type = USRQUOTA) {
        file_bytes.clear();
        short_write_at = ~0u;
        h.qh_type = uint32_t(type);
        h.qh_fmt = QFMT_VFS_V1;
        h.read = mem_read;
        h.write = mem_write;
        h.qh_ops = &quotafile_ops_2;
        EXPECT_EQ(h.qh_ops->new_io(&h), 0);
    }
    qtree_mem_dqinfo &info() { return h.qh_info.dqi_qtree; }
    uint32_t ref(uint32_t blk, uint32_t slot) { return get_le32(file_bytes.data() + blk * QT_BLKSIZE + 4 * slot); }
    uint32_t header(uint32_t blk, uint32_t at) { return get_le32(file_bytes.data() + blk * QT_BLKSIZE + at); }
    // Writes an id with the given usage; returns the entry's offset.
    uint64_t put(uint32_t id, uint64_t space, uint64_t inodes = 1) {
        dquot *dq = h.qh_ops->read_dquot(&h, id);
        EXPECT_NE(dq, nullptr);
        dq->dqb_curspace = space;
        dq->dqb_curinodes = inodes;
        EXPECT_EQ(h.qh_ops->commit_dquot(dq), 0) << id;
        uint64_t off = dq->dqb_off;
        free(dq);
        return off;
    }
    void remove(uint32_t id) {
        dquot *dq = h.qh_ops->read_dquot(&h, id);
        ASSERT_NE(dq, nullptr);
        ASSERT_NE(dq->dqb_off, 0u) << id;
        dq->dqb_curspace = dq->dqb_curinodes = 0;
        EXPECT_EQ(h.qh_ops->commit_dquot(dq), 0);
        EXPECT_EQ(dq->dqb_off, 0u);
        free(dq);
    }
    std::map<uint32_t, uint64_t> scan() {
        std::map<uint32_t, uint64_t> seen;
        auto collect = [](dquot *dq, void *data) {
            (*static_cast<std::map<uint32_t, uint64_t> *>(data))[dq->dq_id] = dq->dqb_curspace;
            return 0;
        };
        EXPECT_EQ(h.qh_ops->scan_dquots(&h, collect, &seen), 0);
        return seen;
    }
};

}  // namespace

TEST(F2fsQuotaFile, NewFileAndFirstEntry) {
    mem_quota_file f;
    // only the header and the info block are written
    ASSERT_EQ(file_bytes.size(), 32u);
    EXPECT_EQ(get_le32(file_bytes.data()), 0xD9C01F11u);
    EXPECT_EQ(get_le32(file_bytes.data() + 4), 1u);
    EXPECT_EQ(get_le32(file_bytes.data() + 8), 604800u);
    EXPECT_EQ(get_le32(file_bytes.data() + 20), 2u);
    EXPECT_EQ(f.info().dqi_blocks, 2u);

    uint32_t id = 0x01020304;
    uint64_t off = f.put(id, 4096);
    // level 1, level 2, level 3 and the data block, in that order
    EXPECT_EQ(f.ref(1, 0x01), 2u);
    EXPECT_EQ(f.ref(2, 0x02), 3u);
    EXPECT_EQ(f.ref(3, 0x03), 4u);
    EXPECT_EQ(f.ref(4, 0x04), 5u);
    EXPECT_EQ(off, 5u * 1024 + 16);
    EXPECT_EQ(f.info().dqi_blocks, 6u);
    EXPECT_EQ(f.info().dqi_free_entry, 5u);
    EXPECT_EQ(f.scan(), (std::map<uint32_t, uint64_t>{{id, 4096}}));
    EXPECT_EQ(f.info().dqi_used_entries, 1u);
    EXPECT_EQ(f.info().dqi_data_blocks, 1u);
}

TEST(F2fsQuotaFile, FifteenthEntryTakesAnotherBlock) {
    mem_quota_file f;
    for (uint32_t id = 0; id < 14; id++) EXPECT_EQ(f.put(id, id) >> 10, 5u) << id;
    // the full block has left the list of blocks with free entries
    EXPECT_EQ(f.info().dqi_free_entry, 0u);
    EXPECT_EQ(f.put(14, 14) >> 10, 6u);
    EXPECT_EQ(f.info().dqi_free_entry, 6u);
    // removing one entry of the full block puts it back at the list's head
    f.remove(3);
    EXPECT_EQ(f.info().dqi_free_entry, 5u);
    EXPECT_EQ(f.header(5, 0), 6u);  // next
    EXPECT_EQ(f.header(6, 4), 5u);  // previous
    EXPECT_EQ(f.put(3, 33) >> 10, 5u);
    auto seen = f.scan();
    EXPECT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen[3], 33u);
    EXPECT_EQ(f.info().dqi_data_blocks, 2u);
}

TEST(F2fsQuotaFile, DeletingTheOnlyEntryFreesItsBlocks) {
    mem_quota_file f;
    f.put(0x01020304, 10);
    f.remove(0x01020304);
    // the data block, then the level 3, 2 and 1 blocks; never the root
    EXPECT_EQ(f.info().dqi_free_blk, 2u);
    EXPECT_EQ(f.header(2, 0), 3u);
    EXPECT_EQ(f.header(3, 0), 4u);
    EXPECT_EQ(f.header(4, 0), 5u);
    EXPECT_EQ(f.header(5, 0), 0u);
    EXPECT_EQ(f.info().dqi_free_entry, 0u);
    for (uint32_t i = 0; i < 256; i++) EXPECT_EQ(f.ref(1, i), 0u);
    EXPECT_TRUE(f.scan().empty());
    // freed blocks are taken again before the file grows
    f.put(7, 1);
    EXPECT_EQ(f.info().dqi_blocks, 6u);
}

TEST(F2fsQuotaFile, ZeroUsageIsDeletedAndZeroEntryIsMarked) {
    mem_quota_file f;
    f.put(9, 100);
    dquot *dq = f.h.qh_ops->read_dquot(&f.h, 9);
    dq->dqb_curspace = 0;
    dq->dqb_curinodes = 0;
    EXPECT_EQ(f.h.qh_ops->commit_dquot(dq), 0);
    EXPECT_EQ(dq->dqb_off, 0u);
    free(dq);
    EXPECT_TRUE(f.scan().empty());

    // written directly, an all-zero entry of id 0 carries inode grace end 1
    dq = f.h.qh_ops->read_dquot(&f.h, 0);
    EXPECT_EQ(qtree_write_dquot(dq), 0);
    EXPECT_EQ(get_le64(file_bytes.data() + dq->dqb_off + 64), 1u);
    free(dq);
    dq = f.h.qh_ops->read_dquot(&f.h, 0);
    EXPECT_NE(dq->dqb_off, 0u);
    EXPECT_EQ(dq->dqb_itime, 0u);
    free(dq);
}

TEST(F2fsQuotaFile, WrongByteOrderAndVersion) {
    captured_messages messages;
    mem_quota_file f;
    EXPECT_EQ(v2_check_file(&f.h, USRQUOTA), 1);
    const uint8_t big_endian[4] = {0xD9, 0xC0, 0x1F, 0x11};
    memcpy(file_bytes.data(), big_endian, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(v2_check_file(&f.h, USRQUOTA), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Your quota file is stored in wrong endianity"),
              std::string::npos);
    put_le32(file_bytes.data(), 0xD9C01F11);
    put_le32(file_bytes.data() + 4, 2);
    EXPECT_EQ(v2_check_file(&f.h, USRQUOTA), 0);
    file_bytes.resize(6);
    EXPECT_EQ(v2_check_file(&f.h, USRQUOTA), 0);
}

TEST(F2fsQuotaFile, ShortWriteFailsTheCommit) {
    mem_quota_file f;
    testing::internal::CaptureStderr();
    short_write_at = 2 * 1024;  // the first block the entry needs
    dquot *dq = f.h.qh_ops->read_dquot(&f.h, 1);
    dq->dqb_curspace = 1;
    EXPECT_NE(f.h.qh_ops->commit_dquot(dq), 0);
    free(dq);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("out of disk space"), std::string::npos);
}

TEST(F2fsQuotaFile, BadReferencesEndTheScan) {
    mem_quota_file f;
    f.put(0x01020304, 10);
    put_le32(file_bytes.data() + 1 * 1024 + 4 * 7, 99);  // past the file's blocks
    testing::internal::CaptureStderr();
    auto none = [](dquot *, void *) { return 0; };
    EXPECT_EQ(f.h.qh_ops->scan_dquots(&f.h, none, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Illegal reference (99 >= 6) in user quota file"),
              std::string::npos);
    // a tree block reached twice
    put_le32(file_bytes.data() + 1 * 1024 + 4 * 7, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.h.qh_ops->scan_dquots(&f.h, none, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("referenced twice"), std::string::npos);
}

TEST(F2fsQuotaFile, RandomRunsAgainstModel) {
    std::mt19937 rng(61);
    for (int round = 0; round < 12; round++) {
        mem_quota_file f(round % 3);
        std::map<uint32_t, uint64_t> model;
        uint32_t range = round % 2 ? 300 : 0xFFFFFFFF;
        for (int step = 0; step < 400; step++) {
            uint32_t id = uint32_t(rng()) % range;
            if (model.count(id) && rng() % 3 == 0) {
                f.remove(id);
                model.erase(id);
            } else {
                uint64_t space = rng() % 1000000 + 1;
                f.put(id, space);
                model[id] = space;
            }
        }
        ASSERT_EQ(f.scan(), model) << "round " << round;
        for (const auto &[id, space] : model) {
            dquot *dq = f.h.qh_ops->read_dquot(&f.h, id);
            EXPECT_EQ(dq->dqb_curspace, space);
            free(dq);
        }
        // The list of blocks with free entries holds exactly the data blocks
        // with fewer than 14 entries, linked both ways.
        uint32_t prev = 0, listed = 0;
        for (uint32_t b = f.info().dqi_free_entry; b; b = f.header(b, 0)) {
            ASSERT_LT(b, f.info().dqi_blocks);
            EXPECT_EQ(f.header(b, 4), prev);
            EXPECT_LT(f.header(b, 8) & 0xFFFF, 14u);
            prev = b;
            ASSERT_LT(++listed, f.info().dqi_blocks);
        }
    }
}

TEST(F2fsQuotaFile, GraceTimes) {
    quota_handle h{};
    h.qh_info.dqi_bgrace = 100;
    h.qh_info.dqi_igrace = 200;
    dquot q{};
    q.dq_h = &h;
    q.dqb_bsoftlimit = 10;
    q.dqb_curspace = 10240;  // 10 units: not above the limit
    q.dqb_btime = 5;
    update_grace_times(&q);
    EXPECT_EQ(q.dqb_btime, 0u);
    q.dqb_curspace = 10241;
    uint64_t before = uint64_t(time(nullptr));
    update_grace_times(&q);
    EXPECT_GE(q.dqb_btime, before + 100);
    uint64_t running = q.dqb_btime;
    update_grace_times(&q);
    EXPECT_EQ(q.dqb_btime, running);  // a running grace period is kept
    q.dqb_isoftlimit = 2;
    q.dqb_curinodes = 3;
    update_grace_times(&q);
    EXPECT_GE(q.dqb_itime, before + 200);
    EXPECT_EQ(quota_file_open(nullptr, nullptr, 3, 0), 22);
    EXPECT_STREQ(quota_type_name(2), "project");
    EXPECT_STREQ(quota_type_name(7), "unknown");
}

TEST(F2fsQuotaContext, CountsInodesOnce) {
    f2fs_check_state state{};
    f2fs_super_block sb{};
    sb.qf_ino[USRQUOTA].set(4);
    sb.qf_ino[PRJQUOTA].set(6);
    state.sbi.fsck = &state;
    state.sbi.superblock = &sb;
    ASSERT_EQ(quota_init_context(&state.sbi), 0);
    quota_context *ctx = state.quota_ctx;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->quota_dict[GRPQUOTA], nullptr);

    f2fs_node node{};
    f2fs_inode &i = node.i;
    i.i_uid.set(1000);
    i.i_links.set(3);
    i.i_blocks.set(4);
    i.i_inline = F2FS_EXTRA_ATTR;
    i.extra.i_extra_isize.set(8);
    i.extra.i_projid.set(77);
    for (int k = 0; k < 3; k++) quota_add_inode_usage(ctx, 20, &i);
    i.i_links.set(1);
    i.i_blocks.set(1);  // only its inode block
    quota_add_inode_usage(ctx, 21, &i);
    i.i_inline = 0;  // no extra area: the default project
    quota_add_inode_usage(ctx, 22, &i);

    dquot *user = get_dq(ctx->quota_dict[USRQUOTA], 1000);
    EXPECT_EQ(user->dqb_curspace, 3u * 4096);
    EXPECT_EQ(user->dqb_curinodes, 3u);
    EXPECT_EQ(get_dq(ctx->quota_dict[PRJQUOTA], 77)->dqb_curinodes, 2u);
    EXPECT_EQ(get_dq(ctx->quota_dict[PRJQUOTA], 0)->dqb_curinodes, 1u);
    quota_release_context(&state.quota_ctx);
    EXPECT_EQ(state.quota_ctx, nullptr);
    quota_release_context(&state.quota_ctx);  // nothing left: nothing done
}
