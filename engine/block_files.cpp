// Block files (one file per run, named by its byte offset) and torrent.info
// (the run list and a SHA-1 of every 16 MiB of run data in stream order).
#include "block_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

void torrent_piece_start(torrent_piece *piece, FILE *out) {
    piece->out = out;
    piece->piece_size = torrent_piece_bytes;
    piece->used = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1)
        log_fatal(opt.debug, "%s, %i, not enough memory\n", __func__, __LINE__);
    piece->context = ctx;
}

static void write_piece_line(torrent_piece *piece) {
    EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(piece->context);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, piece->digest, &len);
    fputs("sha1: ", piece->out);
    for (int i = 0; i < 20; i++) fprintf(piece->out, "%02x", piece->digest[i]);
    fputc('\n', piece->out);
}

void torrent_piece_update(torrent_piece *piece, const char *data, uint64_t length) {
    EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(piece->context);
    while (length) {
        if (piece->used == piece->piece_size) {
            write_piece_line(piece);
            EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
            piece->used = 0;
        }
        uint64_t room = piece->piece_size - piece->used;
        uint64_t take = length < room ? length : room;
        EVP_DigestUpdate(ctx, data, take);
        piece->used += take;
        data += take;
        length -= take;
    }
}

void torrent_open(torrent_state *st, const char *dir, uint32_t block_size, uint64_t blocks_total) {
    char path[4097];
    snprintf(path, sizeof path, "%s/torrent.info", dir);
    // -t may reuse a directory others can write to: a link planted under the
    // listing's name must not make the run truncate the file it points to.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    st->listing = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!st->listing) {
        int err = errno;
        if (fd >= 0) close(fd);
        // Without the listing the block files cannot be shared; stop now.
        log_fatal(opt.debug, "open %s error: %s\n", path, strerror(err));
        return;
    }
    torrent_piece_start(&st->piece, st->listing);
    fprintf(st->listing, "block_size: %u\n", block_size);
    fprintf(st->listing, "blocks_total: %llu\n", (unsigned long long)blocks_total);
}

void torrent_add_run(torrent_state *st, uint64_t offset, const char *data, uint64_t length) {
    if (!st->listing) return;
    fprintf(st->listing, "offset: %032llx\n", (unsigned long long)offset);
    fprintf(st->listing, "length: %032llx\n", (unsigned long long)length);
    torrent_piece_update(&st->piece, data, length);
}

void torrent_finish(torrent_state *st) {
    if (!st->listing) return;
    if (st->piece.used) write_piece_line(&st->piece);
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(st->piece.context));
    st->piece.context = nullptr;
    if (fclose(st->listing) != 0) log_fatal(opt.debug, "write torrent.info error: %s\n", strerror(errno));
    st->listing = nullptr;
}

int64_t write_block_file(const char *dir, const char *buf, uint64_t size, uint64_t offset, tool_options *o) {
    char path[4097];
    log_only(0, o->debug, "offset %lld, size %lld\n", (long long)offset, (long long)size);
    snprintf(path, sizeof path, "%s/%032llx", dir, (unsigned long long)offset);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0400);
    if (fd < 0) {
        // The reason the file cannot be created (a full disk: ENOSPC) is the
        // reason its data is not written.
        int err = errno;
        log_screen(0, o->debug, "%s,%s,%i: open %s error(%i): %s\n", "quorvalin", "write_block_file", __LINE__, path,
                   err, strerror(err));
        if (size == 0) return 0;
        log_screen(1, o->debug, "%s: errno = %i(%s)\n", "write_block_file", err, strerror(err));
        errno = err;
        return -1;
    }
    uint64_t done = 0;
    int64_t result = int64_t(size);
    int err = 0;
    while (done < size) {
        ssize_t r = write(fd, buf + done, size - done);
        if (r > 0) {
            done += uint64_t(r);
            log_only(2, o->debug, "%s: %s %lli, %llu left.\n", "write_block_file", "write block file", (long long)r,
                     (unsigned long long)(size - done));
        } else if (r == 0) {
            // A write that moves nothing has met a full disk.
            err = ENOSPC;
            log_screen(1, o->debug, "%s: nothing to read. errno = %i(%s)\n", "write_block_file", err, strerror(err));
            log_only(1, o->debug, "%s: rescue write size = %llu\n", "write_block_file", (unsigned long long)done);
            result = 0;
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            err = errno;
            log_screen(1, o->debug, "%s: errno = %i(%s)\n", "write_block_file", err, strerror(err));
            result = -1;
            break;
        }
    }
    close(fd);
    if (err) errno = err;
    return result;
}
