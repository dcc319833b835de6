#!/usr/bin/env python3
"""Changes made through the XFS library (the test-only xfs_change_driver)
on copies of filesystems made by Debian's mkfs.xfs, judged by Debian's
xfs_repair -n and xfs_db and by a read-write kernel mount."""
import sys

import casetable

CASES = {}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
