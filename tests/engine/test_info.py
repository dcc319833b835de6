"""The information program on good version 1 and version 2 images, and a
table of damaged images, each refused with its exact message and status 1
before any report."""
import random
import struct
import unittest
from concurrent.futures import ThreadPoolExecutor

import qv_image
from qvtest_util import WorkDirTest, run, tool_version

VERSION = tool_version()


def good_v2(used_count=6, total=10, block_size=512, mode=0x20, bpc=4):
    rng = random.Random(7)
    used = [i < used_count for i in range(total)]
    source = rng.randbytes(total * block_size)
    return bytearray(qv_image.v2_image(source, used, block_size, mode, bpc, True, VERSION))


def patched(image, offset, fmt, value):
    image = bytearray(image)
    struct.pack_into(fmt, image, offset, value)
    return qv_image.fix_header_crc(image)


class Info(WorkDirTest):
    def test_version2_report(self):
        img = self.write("img", good_v2())
        code, _, err = run("quorvalin.info", img)
        self.assertEqual(code, 0, err)
        self.assertIn("Showing info of image (%s)\n" % img, err)
        self.assertIn("File system:  raw\nDevice size:    5.1 KB = 10 Blocks\n"
                      "Space in use:   3.1 KB = 6 Blocks\nFree Space:     2.0 KB = 4 Blocks\n"
                      "Block size:   512 Byte\n\n", err)
        self.assertIn("image format:    0002\ncreated on a:    64 bits platform\nwith quorvalin:  v%s\n"
                      "bitmap mode:     BIT\nchecksum algo:   CRC32\nchecksum size:   4\n"
                      "blocks/checksum: 4\nreseed checksum: yes\n" % VERSION, err)

    def test_version1_report_and_standard_input(self):
        source = random.Random(3).randbytes(8 * 512)
        image = qv_image.v1_image(source, [True, False] * 4, 512)
        code, _, err = run("quorvalin.info", "-s", "-", "-L", self.log(), input_bytes=image)
        self.assertEqual(code, 0, err)
        self.assertIn("image format:    0001\ncreated on a:    n/a\nwith quorvalin:  n/a\nbitmap mode:     BYTE\n"
                      "checksum algo:   CRC32_0001\nchecksum size:   4\nblocks/checksum: 1\n"
                      "reseed checksum: no\n", err)
        # A header count unlike the bitmap's: shown, refused only at -d2.
        edited = bytes(image[:56]) + struct.pack("<Q", 7) + bytes(image[64:])
        self.assertEqual(run("quorvalin.info", "-s", self.write("v1", edited), "-L", self.log())[0], 0)
        code, _, err = run("quorvalin.info", "-s", self.path("v1"), "-L", self.log(), "-d2")
        self.assertEqual(code, 1, err)
        self.assertIn("The Used Block count is different. (bitmap 4 != file system 7)\n", err)

    def test_text_fields_without_terminator_are_bounded(self):
        image = bytearray(good_v2())
        image[16:30] = b"V" * 14  # tool_version runs into "0002"
        image[36:52] = b"F" * 16  # fs runs into device_size
        img = self.write("img", qv_image.fix_header_crc(image))
        code, _, err = run("quorvalin.info", img)
        self.assertEqual(code, 0, err)
        self.assertIn("with quorvalin:  v%s\n" % ("V" * 14), err)
        self.assertIn("File system:  %s\n" % ("F" * 15), err)

    def test_damaged_images(self):
        good = good_v2()
        bitmap_end = 110 + 2
        cases = [
            ("magic", b"quorvalin-imagX" + bytes(good[15:]), "This is not quorvalin image.\n"),
            ("short header", bytes(good[:60]), "read image_hdr error=60\n (unexpected end of input)"),
            ("version", bytes(good[:30]) + b"0003" + bytes(good[34:]), "The image version is not supported [0003]\n"),
            ("header crc", bytes(good[:40]) + b"\x01" + bytes(good[41:]), "Invalid header checksum [0x"),
            ("byte order", patched(good, 34, "<H", 0xDEC0),
             "The image have been created from an incompatible architecture\n"),
            ("block size 0", patched(good, 84, "<I", 0), "Invalid image: block_size (0) is invalid or too large.\n"),
            ("block size 2^26+1", patched(good, 84, "<I", 67108865),
             "Invalid image: block_size (67108865) is invalid or too large.\n"),
            ("used above total", patched(good, 76, "<Q", 11),
             "Invalid image: usedblocks (11) is larger than totalblock (10).\n"),
            ("checksum size", patched(good, 98, "<H", 8),
             "Invalid image: checksum_size (8) does not match checksum_mode (32).\n"),
            ("total top bit", patched(good, 60, "<Q", 1 << 63), "exceeds signed long long max value.\n"),
            ("total 2^43+1", patched(good, 60, "<Q", (1 << 43) + 1), "is excessively large for bitmap allocation.\n"),
            ("size overflow", patched(patched(good, 60, "<Q", 1 << 42), 84, "<I", 1 << 26),
             "Invalid image: totalblock * block_size would cause an integer overflow.\n"),
            ("larger than device", patched(good, 52, "<Q", 10 * 512 - 512),
             "Invalid image: calculated filesystem size is larger than device size.\n"),
            ("device past the blocks", patched(good, 52, "<Q", 10 * 512 + 512),
             "Invalid image: device size (5632) is larger than 10 blocks of 512 bytes allow.\n"),
            ("groups of 0", patched(good, 100, "<I", 0),
             "Invalid image: blocks_per_checksum cannot be 0 when checksum is enabled\n"),
            ("unknown mode", patched(patched(good, 96, "<H", 0x21), 98, "<H", 4), "Unknown checksum mode [33]\n"),
            ("bitmap crc", bytes(good[:110]) + bytes([good[110] ^ 0x80]) + bytes(good[111:]),
             "read bitmap's crc error\n"),
            ("cut in bitmap", bytes(good[:111]),
             "Invalid image: declared bitmap size (2) is larger than remaining file size (1).\n"),
            ("bitmap crc missing", bytes(good[:bitmap_end + 1]), "read bitmap's crc error\n"),
            ("huge bitmap", patched(patched(good, 60, "<Q", 1 << 40), 52, "<Q", (1 << 40) * 512),
             "Invalid image: declared bitmap size (137438953472) is larger than remaining file size"),
        ]
        v1 = bytearray(qv_image.v1_image(b"\1" * 4096, [True] * 8, 512))
        cases += [
            ("v1 block size", bytes(v1[:36]) + struct.pack("<i", 0) + bytes(v1[40:]),
             "Invalid image v1: block_size (0) is invalid or too large.\n"),
            ("v1 short", bytes(v1[:2000]), "read image_hdr error=110\n (unexpected end of input)"),
            ("v1 bitmap magic", bytes(v1[:4160 + 8]) + b"BiTmAgIx" + bytes(v1[4160 + 16:]), "can't find bitmagic\n"),
            ("v1 bitmap magic cut", bytes(v1[:4160 + 8 + 3]), "read magic ERROR:unexpected end of input\n"),
        ]

        def check(case):
            name, image, text = case
            img = self.write("img-" + name.replace(" ", "_"), bytes(image))
            return name, text, run("quorvalin.info", "-s", img, "-L", self.path("log-" + name.replace(" ", "_")))

        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(check, cases))
        for name, text, (code, _, err) in results:
            with self.subTest(case=name):
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertTrue(err.endswith("Quorvalin fail, please check %s !\n" %
                                             self.path("log-" + name.replace(" ", "_"))), err)
                self.assertNotIn("File system:", err)


if __name__ == "__main__":
    unittest.main()
