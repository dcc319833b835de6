#include <gtest/gtest.h>
#include "f2fs_crc.h"
TEST(F2fsCrc, CheckValue) { EXPECT_EQ(f2fs_crc32_compute(0xF2F52010, "abc", 3), 0x8E101963u); }
