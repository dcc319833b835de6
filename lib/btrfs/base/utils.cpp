// Shared helpers of the library (see utils.h).
#include "utils.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "checksum.h"
#include "messages.h"

// Formats checksums, draws pseudo-random numbers and reads yes/no settings from standard input and
// the environment. csum_to_text takes its byte count from csum_type_size, so csum must hold that
// many bytes. The draw functions all end in rand_draw, which advances one static three-word state
// without a lock and seeds it on first use unless a seed function ran before.
void csum_to_text(int csum_type, const uint8_t *csum, char *out) {
    static const char hex[] = "0123456789abcdef";
    int size = csum_type_size(csum_type);
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < size; i++) {
        out[2 + 2 * i] = hex[csum[i] >> 4];
        out[3 + 2 * i] = hex[csum[i] & 15];
    }
    out[2 + 2 * size] = 0;
}

static unsigned short rand_state[3];
static bool rand_ready = false;

void rand_seed_init() {
    int fd = open("/dev/urandom", O_RDONLY);
    ssize_t n = -1;
    if (fd >= 0) {
        n = read(fd, rand_state, 6);
        close(fd);
    }
    if (n < 6) {
        msg_warning("failed to read /dev/urandom, use time and pid as random seed");
        timeval tv;
        gettimeofday(&tv, nullptr);
        rand_state[0] = (unsigned short)(getpid() ^ (tv.tv_sec & 0xFFFF));
        rand_state[1] = (unsigned short)(getppid() ^ (tv.tv_usec & 0xFFFF));
        rand_state[2] = (unsigned short)((tv.tv_sec ^ tv.tv_usec) >> 16);
    }
    rand_ready = true;
}

// Equal seeds give equal sequences. Only the low 48 bits count, as the state has no room for the
// top 16.
void rand_seed_set(uint64_t seed) {
    uint64_t s = ~seed;
    rand_state[0] = (unsigned short)(s & 0xFFFF);
    rand_state[1] = (unsigned short)((s >> 16) & 0xFFFF);
    rand_state[2] = (unsigned short)((s >> 32) & 0xFFFF);
    rand_ready = true;
}

int32_t rand_draw() {
    if (!rand_ready) rand_seed_init();
    return int32_t(jrand48(rand_state));
}

uint64_t rand_draw_u64() {
    // Separate statements fix the order of the two draws, so a given seed yields one value. The
    // low half is made unsigned, or a negative draw would borrow from the high half.
    uint64_t high = uint64_t(int64_t(rand_draw())) << 32;
    return high + uint32_t(rand_draw());
}

uint32_t rand_draw_below(uint32_t bound) { return uint32_t(rand_draw()) % bound; }
uint32_t rand_draw_u32() { return uint32_t(rand_draw()); }
int rand_draw_int() { return rand_draw(); }
long rand_draw_long() { return rand_draw(); }

bool ask_yes_no(const char *question) {
    printf("%s [y/N]: ", question);
    fflush(stdout);
    char line[29];
    // End of input, a blank line and a first word other than yes or y count as no.
    if (!fgets(line, sizeof line, stdin)) return false;
    char *save = nullptr;
    char *word = strtok_r(line, " \t\r\n", &save);
    if (!word) return false;
    return strcasecmp(word, "yes") == 0 || strcasecmp(word, "y") == 0;
}

bool env_flag_is_set(const char *name) {
    const char *v = getenv(name);
    return v && v[0] && v[0] != '0' && v[0] != 'n';
}
