// The JSON status file. Every update rewrites the whole document into a
// fresh temporary file beside the status file (created exclusively, never
// through a link an attacker planted) and renames it over the status file,
// so a reader always finds one complete document. Numbers are formatted
// without the locale, so the document stays valid JSON everywhere. A run
// that ends before its "done" document (any exit: a fatal message, a
// library's own exit) writes the last document once more with the state
// "failed", so a monitor can tell a dead run from a live one; so does a
// fatal message after the "done" document (a sync or a compression command
// that fails at the finish).
#include "json_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "log.h"
#include "progress.h"
#include "roads.h"
#include "version.h"

constexpr size_t json_path_max = 4095;
constexpr size_t json_document_max = 10240;

static bool enabled;
static char status_path[json_path_max + 1];
static char temporary_path[json_path_max + 1];
static time_t last_write;
static fs_info *facts_of_run;
static tool_options *options_of_run;
// Module progress threads and the engine's threads may write at once.
static std::mutex write_lock;
// What the last document showed, for the "failed" one; whether "done" came.
static progress_state last_progress;
static uint64_t last_copied, last_current;
static bool run_done;

static void write_document(progress_state *st, uint64_t copied, uint64_t current, const char *state, int done);

static void write_failed(bool after_done) {
    std::lock_guard<std::mutex> hold(write_lock);
    if (!enabled || (run_done && !after_done)) return;
    write_document(&last_progress, last_copied, last_current, "failed", 0);
    enabled = false;  // a thread still running writes nothing after it
}

// Exits that bypass the fatal message (a library's own checks, a bitmap
// index out of range) before the run is done.
static void write_failed_at_exit() { write_failed(false); }

void json_status_failed() { write_failed(true); }

int json_status_init(const char *path, fs_info *facts, tool_options *o) {
    if (!path || strlen(path) > json_path_max || strlen(path) + 4 > json_path_max) return -1;
    snprintf(status_path, sizeof status_path, "%s", path);
    snprintf(temporary_path, sizeof temporary_path, "%s.tmp", path);
    facts_of_run = facts;
    options_of_run = o;
    last_write = 0;
    last_progress = progress_state{};
    last_progress.start_time = time(nullptr);
    last_copied = last_current = 0;
    run_done = false;
    enabled = true;
    static bool registered = atexit(write_failed_at_exit) == 0;
    (void)registered;
    return 0;
}

void json_escape(const char *text, char *out, size_t out_bytes) {
    size_t w = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p && out_bytes - w >= 8; p++) {
        unsigned char c = *p;
        const char *pair = nullptr;
        switch (c) {
        case '\b': pair = "\\b"; break;
        case '\t': pair = "\\t"; break;
        case '\n': pair = "\\n"; break;
        case '\f': pair = "\\f"; break;
        case '\r': pair = "\\r"; break;
        case '"': pair = "\\\""; break;
        case '\\': pair = "\\\\"; break;
        }
        if (pair) {
            memcpy(out + w, pair, 2);
            w += 2;
        } else if (c < 0x20) {
            w += size_t(snprintf(out + w, out_bytes - w, "\\u%04x", c));
        } else {
            out[w++] = char(c);
        }
    }
    if (out_bytes) out[w < out_bytes ? w : out_bytes - 1] = 0;
}

// "%.2f" without the locale's decimal separator.
static std::string two_decimals(double value) {
    char text[64];
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    return std::string(text, r.ptr);
}

static void disable(const char *format, const char *path) {
    enabled = false;
    log_screen(0, options_of_run ? options_of_run->debug : 0, format, path);
}

static void write_document(progress_state *st, uint64_t copied, uint64_t current, const char *state, int done) {
    if (st != &last_progress) last_progress = *st;
    last_copied = copied;
    last_current = current;
    progress_data d;
    calc_progress(st, copied, current, done, &d);
    const tool_options *o = options_of_run;
    static char source[json_path_max + 1], target[json_path_max + 1];
    char fs[31];
    json_escape(o->source ? o->source : "", source, sizeof source);
    json_escape(o->target ? o->target : "", target, sizeof target);
    char fs_text[17] = {};
    memcpy(fs_text, facts_of_run->fs, 15);
    json_escape(fs_text, fs, sizeof fs);
    unsigned long long total = facts_of_run->totalblock, used = facts_of_run->usedblocks,
                       bs = facts_of_run->block_size, free_blocks = total - used;
    static char doc[json_document_max];
    int n = snprintf(doc, sizeof doc,
                     "{\n"
                     "  \"schema_version\": %d,\n"
                     "  \"timestamp\": %lld,\n"
                     "  \"quorvalin\": {\n"
                     "    \"version\": \"%s\",\n"
                     "    \"git_version\": \"%s\",\n"
                     "    \"action\": \"%s\",\n"
                     "    \"state\": \"%s\",\n"
                     "    \"source\": \"%s\",\n"
                     "    \"target\": \"%s\",\n"
                     "    \"filesystem\": \"%s\",\n"
                     "    \"block_size\": %u,\n"
                     "    \"device_size\": { \"blocks\": %llu, \"bytes\": %llu },\n"
                     "    \"space_in_use\": { \"blocks\": %llu, \"bytes\": %llu },\n"
                     "    \"free_space\": { \"blocks\": %llu, \"bytes\": %llu },\n"
                     "    \"progress\": {\n"
                     "      \"current_block\": %llu,\n"
                     "      \"copied_blocks\": %llu,\n"
                     "      \"total_block\": %llu,\n"
                     "      \"data_percent\": %s,\n"
                     "      \"total_percent\": %s,\n"
                     "      \"rate_bytes_per_sec\": %llu,\n"
                     "      \"elapsed_sec\": %llu,\n"
                     "      \"remaining_sec\": %llu\n"
                     "    }\n"
                     "  }\n"
                     "}\n",
                     1, (long long)time(nullptr), QV_VERSION, QV_REVISION, road_of(o->mode).action, state, source,
                     target, fs,
                     unsigned(bs), total, total * bs, used, used * bs, free_blocks, free_blocks * bs,
                     (unsigned long long)current, (unsigned long long)copied, (unsigned long long)st->total,
                     two_decimals(d.percent).c_str(), two_decimals(d.total_percent).c_str(),
                     (unsigned long long)d.bytes_per_sec, (unsigned long long)d.elapsed_sec,
                     (unsigned long long)d.remaining_sec);
    size_t length = n < 0 ? 0 : size_t(n) < sizeof doc ? size_t(n) : sizeof doc - 1;

    unlink(temporary_path);  // a stale temporary from a killed run
    int fd = open(temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        disable("json_status: cannot open %s, disabling JSON status output\n", temporary_path);
        return;
    }
    bool ok = write(fd, doc, length) == ssize_t(length);
    if (close(fd) != 0 || !ok) {
        unlink(temporary_path);
        disable("json_status: write to %s failed, disabling JSON status output\n", temporary_path);
        return;
    }
    if (rename(temporary_path, status_path) != 0) {
        unlink(temporary_path);
        disable("json_status: rename to %s failed, disabling JSON status output\n", status_path);
    }
}

void json_status_write_now(progress_state *st, uint64_t copied, uint64_t current, const char *state, int done) {
    std::lock_guard<std::mutex> hold(write_lock);
    if (enabled) write_document(st, copied, current, state, done);
}

void json_status_update(progress_state *st, uint64_t copied, uint64_t current, const char *state) {
    std::lock_guard<std::mutex> hold(write_lock);
    if (!enabled) return;
    time_t now = time(nullptr);
    if (last_write != 0 && now - last_write < options_of_run->json_fresh) return;
    last_write = now;
    write_document(st, copied, current, state, 0);
}

void json_status_done(progress_state *st, uint64_t copied, uint64_t current) {
    json_status_write_now(st, copied, current, "done", 1);
    std::lock_guard<std::mutex> hold(write_lock);
    run_done = true;
}
