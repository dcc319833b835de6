// Test library session (see session.h).
#include "session.h"

#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "format/xfs_ag.h"
#include "buffers/xfs_buf.h"
#include "base/xfs_cache.h"
#include "format/xfs_group.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_geometry.h"

// Starts a library session on an image and takes it down again. The order in open matters: the
// library comes up first, load_geometry then fills mp, and the buffer targets and the per-AG
// groups are built from what mp holds. started and has_groups tell close how much there is to
// undo.
static void add_groups(xfs_mount *mp) {
    for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
        xfs_perag *pag = static_cast<xfs_perag *>(calloc(1, sizeof(xfs_perag)));
        pag->pag_group.xg_block_count = xfs_ag_block_count(mp, agno);
        pag->pag_group.xg_min_block = xfs_agfl_block(mp) + 1;
        xfs_ag_inode_range(mp, agno, &pag->agino_min, &pag->agino_max);
        xfs_group_insert(mp, &pag->pag_group, agno, xg_type_ag);
    }
}

bool lib_session::open(const std::string &path, bool isfile, uint32_t flags) {
    rec.data.name = strdup(path.c_str());
    rec.data.isfile = isfile;
    rec.flags = flags;
    if (!xfslib_init(&rec)) return false;
    started = true;
    xfs_fixture::load_geometry(path, &mp);
    pthread_mutex_init(&mp.m_sb_lock, nullptr);
    xfslib_buftarg_init(&mp, &rec);
    add_groups(&mp);
    has_groups = true;
    return true;
}

void lib_session::close() {
    if (!started) return;
    xfslib_buf_caches_purge(&mp);
    if (has_groups)
        for (uint32_t agno = 0; agno < mp.m_sb.sb_agcount; agno++)
            xfs_group_free(&mp, agno, xg_type_ag, nullptr);
    // The log target may be the same pointer as the data target; a null then takes its place and
    // is skipped, since a second pass would free the target twice.
    xfs_buftarg *targets[] = {mp.m_rtdev_targp, mp.m_logdev_targp != mp.m_ddev_targp ? mp.m_logdev_targp : nullptr,
                              mp.m_ddev_targp};
    for (xfs_buftarg *t : targets) {
        if (!t) continue;
        xfs_cache_destroy(t->bt_cache);
        xfs_buf_ranges_free(t);
        free(t);
    }
    xfslib_destroy(&rec);
    free(rec.data.name);
    rec = {};
    mp = {};
    started = false;
    has_groups = false;
}
