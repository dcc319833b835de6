// Kernel-style reports of the tree code: lines about a filesystem, warning
// assertions that report and go on, the text of an error number, the panic
// line of a fatal range-state tree error and the forced read-only line.
// Fatal checks themselves live in base/messages.h (lib_bug_on_fail).
#pragma once

struct btrfs_fs_handle;

// Source paths printed by the consistency checks of the tree code.
constexpr char src_ctree[] = "btrfs/kernel-shared/ctree.c";
constexpr char src_root_tree[] = "btrfs/kernel-shared/root-tree.c";
constexpr char src_transaction[] = "btrfs/kernel-shared/transaction.c";
constexpr char src_extent_io_tree[] = "btrfs/kernel-shared/extent-io-tree.c";
constexpr char src_tree_checker[] = "btrfs/kernel-shared/tree-checker.c";
constexpr char src_locking[] = "./btrfs/kernel-shared/locking.h";
constexpr char src_extent_io[] = "btrfs/kernel-shared/extent_io.c";
constexpr char src_disk_io[] = "btrfs/kernel-shared/disk-io.c";
constexpr char src_volumes[] = "btrfs/kernel-shared/volumes.c";
constexpr char src_ulist[] = "btrfs/kernel-shared/ulist";
constexpr char src_extent_tree[] = "btrfs/kernel-shared/extent-tree";
constexpr char src_delayed_ref[] = "btrfs/kernel-shared/delayed-ref";
constexpr char src_delayed_ref_header[] = "./btrfs/kernel-shared/delayed-ref";
constexpr char src_free_space_tree[] = "btrfs/kernel-shared/free-space-tree";
constexpr char src_file_item[] = "btrfs/kernel-shared/file-item";

// A line about the filesystem on the standard error stream, without prefix.
void msg_fs(const btrfs_fs_handle *fs, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A warning check: the report line (with the check's fixed line number, as
// for the fatal checks) and a backtrace; the operation goes on.
void lib_warn_on_fail(const char *condition, const char *file, const char *function, unsigned line);

const char *btrfs_error_text(int err);

void btrfs_panic_report(const btrfs_fs_handle *fs, const char *function, int line, int err,
                        const char *format, ...) __attribute__((format(printf, 5, 6)));

void btrfs_report_forced_readonly(const btrfs_fs_handle *fs);

// Whether aborting a transaction with this error deserves a backtrace.
bool abort_wants_backtrace(int err);
