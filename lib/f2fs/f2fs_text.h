// Names and text: the dentry name hash (TEA over 16-byte chunks), optional
// casefolding of names (full case folding then canonical decomposition,
// Unicode 12.1.0), UTF-8/UTF-16 conversion of labels, and the filename
// encoding names. Used by the directory code, the checker and the printers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "f2fs_endian.h"

constexpr int F2FS_ENC_UTF8_12_1 = 1;
constexpr uint16_t F2FS_ENC_STRICT_MODE_FL = 0x1;
constexpr size_t F2FS_CASEFOLD_BUF = 4096;

uint32_t f2fs_name_hash(const uint8_t *name, int len);
uint32_t f2fs_dentry_hash(int encoding, int casefolded, const uint8_t *name, int len);

// The text form of a directory entry's name: at most 255 bytes of it, or
// for an encrypted name six bits per character of a 64-letter alphabet.
// `out` holds F2FS_PRINTABLE_NAME bytes; returns the length written.
constexpr size_t F2FS_PRINTABLE_NAME = 341;
int printable_name(const uint8_t *name, uint32_t len, char *out, bool encrypted);

int utf8_to_utf16(le16 *out, const char *in, size_t out_units, size_t in_bytes);
int utf16_to_utf8(char *out, const le16 *in, size_t out_bytes, size_t in_units);

int encoding_from_name(const char *text);
const char *encoding_name(int encoding);
int encoding_default_flags(int encoding);
int encoding_flags_from_text(char **text, uint16_t *flags);

// The casefolding table of an encoding, or null when it has none.
struct f2fs_casefold_table;
const f2fs_casefold_table *casefold_table_for(int encoding);
// True when all `len` bytes are well-formed UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF): what a strict encoding takes.
bool utf8_is_valid(const uint8_t *name, size_t len);
// Writes the folded name and a terminator; returns its length or -22/-36.
int utf8_casefold(const f2fs_casefold_table *table, const uint8_t *name, size_t len, uint8_t *out,
                  size_t out_size);
// The folded, decomposed code points of one code point; returns their count
// (up to `max`) and writes them to `out`.
int utf8_trie_lookup(const f2fs_casefold_table *table, uint32_t cp, uint32_t *out, int max);
