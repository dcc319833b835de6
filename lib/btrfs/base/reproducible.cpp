// Reproducibility settings (see reproducible.h).
#include "reproducible.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "endian.h"
#include "messages.h"
#include "parse-utils.h"

// Lets two environment variables replace the clock and the random source, so that equal inputs can
// give equal output. They are read anew on each call and work independently; deterministic_mode
// asks for both. An empty SOURCE_DATE_EPOCH counts as unset.
static const char *source_date_epoch() {
    const char *v = getenv("SOURCE_DATE_EPOCH");
    return v && *v ? v : nullptr;
}

time_t source_date_epoch_time() {
    const char *text = source_date_epoch();
    if (!text) return time(nullptr);
    uint64_t value = 0;
    // A value above the signed maximum would turn negative as time_t.
    if (parse_uint64(text, &value) || value > uint64_t(INT64_MAX)) {
        msg_error("invalid SOURCE_DATE_EPOCH: '%s' is not a non-negative integer fitting in time_t", text);
        exit(1);
    }
    return time_t(value);
}

int source_date_epoch_set() { return source_date_epoch() ? 1 : 0; }

int deterministic_seed_set() {
    const char *v = getenv("DETERMINISTIC_SEED");
    return v && strcmp(v, "1") == 0 ? 1 : 0;
}

int deterministic_mode() { return source_date_epoch_set() && deterministic_seed_set() ? 1 : 0; }

void uuid_generate_seeded(const uint8_t *namespace_uuid, uint32_t kind, uint64_t counter, uint8_t *out) {
    if (!deterministic_seed_set()) {
        uuid_generate(out);
        return;
    }
    // The same namespace, kind and counter repeat the same UUID, so callers must vary one of them
    // to get distinct ones.
    char name[12];
    put_le32(name, kind);
    put_le64(name + 4, counter);
    uuid_generate_sha1(out, namespace_uuid, name, sizeof name);
}
