// belcaster's command line: the option record, its parser and the usage text.
// Called once by belcaster_main; a refused command line has already been
// reported (message and usage text on standard error) when the parser returns.
#pragma once

#include <cstdint>

struct belcaster_options {
    const char *device = nullptr;
    bool write = false;          // -w: the only way anything is changed
    bool force = false;          // -f
    bool no_partition = false;   // -b: go on without a disk geometry
    bool print = false;          // -p
    bool convert_to_4k = false;  // --convert-from-512-to-4k
    uint16_t sectors_per_track = 0;  // -t
    uint16_t heads = 0;              // -h
    uint32_t start = 0;              // -s
    bool geometry_given = false;     // -h or -t
    bool start_given = false;        // -s
};

void print_usage(const char *program);
bool belcaster_parse_options(int argc, char **argv, belcaster_options *options);
