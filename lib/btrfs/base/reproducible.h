// Settings that make the library's output reproducible: SOURCE_DATE_EPOCH
// stands for "now", and DETERMINISTIC_SEED=1 turns new UUIDs into name-based
// ones derived from the caller's inputs.
#pragma once

#include <cstdint>
#include <ctime>

// The current time, or SOURCE_DATE_EPOCH when it is set and not empty (an
// invalid value is reported and ends the process with status 1).
time_t source_date_epoch_time();
int source_date_epoch_set();
int deterministic_seed_set();
int deterministic_mode();
// A random UUID, or with DETERMINISTIC_SEED=1 the name-based SHA-1 UUID of
// the namespace and the 12 bytes of kind (32-bit) and counter (64-bit), both
// little-endian.
void uuid_generate_seeded(const uint8_t *namespace_uuid, uint32_t kind, uint64_t counter, uint8_t *out);
inline void generate_uuid(const uint8_t *namespace_uuid, uint32_t kind, uint64_t counter, uint8_t *out) {
    uuid_generate_seeded(namespace_uuid, kind, counter, out);
}
