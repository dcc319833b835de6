// Parsing of belcaster's arguments, left to right. Options and the device may
// come in any order until "--", after which every argument is a device name.
// Numbers are decimal and must fit their boot-sector field: a value that does
// not fit is refused rather than cut to the field's width.
#include "belcaster_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the command line into a belcaster_options record in one walk over argv, and holds the
// usage text. Arguments beginning with a dash go either to the sized-option parser, which may also
// consume the argument after it, or to the plain flag parser; what remains is the device name. The
// first failure prints its own message and stops the walk, and the public entry point then adds
// the usage text. Fields are stored as they are met, so a refused command line can leave the
// record partly filled.
void print_usage(const char *program)
{
    std::fprintf(stderr,
                 "adjust filesystem geometry for a NTFS partition\n"
                 "Usage: %s [-h # -t #] [-s start] [-b] [-w] [-f] [-p] device\n"
                 "where device points to an NTFS partition\n"
                 "\n"
                 "Options:\n"
                 "-w:\t\tWrite new start sector to the partition.\n"
                 "-h # -t #:\tSpecify number of heads and number of sectors per track\n"
                 "\t\tIf omitted, determined via ioctl.\n"
                 "-s start:\tNew start sector to write.\n"
                 "\t\tIf omitted, determined via ioctl.\n"
                 "-b:\t\tProceed even if the specified device is not a\n"
                 "\t\tpartition (e.g. a regular file)\n"
                 "-f:\t\tForce the operation to occur even if device does not look\n"
                 "\t\tlike a valid NTFS partition or values are equal.\n"
                 "-p:\t\tPrint debug information (values read, values requested etc.)\n"
                 "--convert-from-512-to-4k:\n"
                 "\t\tEXPERIMENTAL! Convert NTFS from 512-byte to 4K-native sectors.\n"
                 "\t\tThis rewrites critical BPB values. Use only when migrating a\n"
                 "\t\t512-byte sector filesystem to a 4Kn disk. USE AT YOUR OWN RISK.\n"
                 "\n"
                 "This utility displays the current starting sector as defined by the\n"
                 "the filesystem.  No change will actually be made without the -w\n"
                 "option.\n"
                 "\n"
                 "Exit status:\n"
                 "* 0 - success (values are correct, or changed successfully)\n"
                 "* 1 - a change is needed, but -w was not specified\n"
                 "* 2 - an error occured\n",
                 program);
}

// A whole decimal number between 0 and max; an empty text is no number.
static bool parse_number(const char *text, unsigned long max, unsigned long *value)
{
    char *end = nullptr;
    // strtol leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
    // refuse a good number.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    // The end pointer exposes both an empty text (nothing consumed) and trailing characters: "63k"
    // stops at the k and is refused. Negatives must go before the cast below, which would turn
    // them into large positive values.
    if (end == text || *end != '\0' || errno == ERANGE || parsed < 0)
        return false;
    if (static_cast<unsigned long>(parsed) > max)
        return false;
    *value = parsed;
    return true;
}

// -h, -t and -s take the rest of their argument, or the next argument.
static bool parse_sized_option(int argc, char **argv, int *index, belcaster_options *options)
{
    // With "-h255" the text is "255"; with "-h" alone it is empty and the next argument is used.
    const char *arg = argv[*index];
    char letter = arg[1];
    const char *text = arg + 2;
    if (*text == '\0') {
        if (*index + 1 >= argc) {
            std::fprintf(stderr, "ERROR: Size must be specified for option -%c\n", letter);
            return false;
        }
        // Advancing the caller's index keeps the loop from seeing the value again as a device
        // name. The argument is taken whatever it looks like, so "-s -w" fails as a bad number.
        text = argv[++*index];
    }
    // The limits match the uint32_t and uint16_t fields; without them "-h 65536" would be stored
    // as 0.
    unsigned long max = letter == 's' ? 0xffffffffUL : 0xffffUL;
    unsigned long value = 0;
    if (!parse_number(text, max, &value)) {
        std::fprintf(stderr, "ERROR: Invalid size specified for option -%c\n", letter);
        return false;
    }
    if (letter == 'h') {
        options->heads = value;
        options->geometry_given = true;
    } else if (letter == 't') {
        options->sectors_per_track = value;
        options->geometry_given = true;
    } else {
        options->start = value;
        // A separate flag is needed because 0 is an accepted value: "-s 0" differs from no -s.
        options->start_given = true;
    }
    return true;
}

static bool parse_flag(const char *arg, belcaster_options *options)
{
    // Compared first, since the single-letter test below refuses anything longer than two
    // characters.
    if (std::strcmp(arg, "--convert-from-512-to-4k") == 0) {
        options->convert_to_4k = true;
        return true;
    }
    // Refuses a lone "-" and bundled flags such as "-wf". Checking arg[1] first keeps arg[2] from
    // being read past the terminator.
    if (arg[1] == '\0' || arg[2] != '\0')
        return false;
    switch (arg[1]) {
    case 'b': options->no_partition = true; return true;
    case 'f': options->force = true; return true;
    case 'p': options->print = true; return true;
    case 'w': options->write = true; return true;
    default: return false;
    }
}

static bool parse_arguments(int argc, char **argv, belcaster_options *options)
{
    bool recognise_options = true;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (recognise_options && arg[0] == '-') {
            if (std::strcmp(arg, "--") == 0) {
                recognise_options = false;
                continue;
            }
            // Only the second character is examined, so "-start" is handled as -s with the text
            // "tart" and refused as a number.
            if (arg[1] == 'h' || arg[1] == 't' || arg[1] == 's') {
                if (!parse_sized_option(argc, argv, &i, options))
                    return false;
                continue;
            }
            if (!parse_flag(arg, options)) {
                std::fprintf(stderr, "Unknown option '%s'\n", arg);
                return false;
            }
            continue;
        }
        if (options->device) {
            std::fprintf(stderr, "Only one device may be specified\n");
            return false;
        }
        // The record keeps a pointer into argv, not a copy.
        options->device = arg;
    }
    if (!options->device) {
        std::fprintf(stderr, "No device name specified\n");
        return false;
    }
    return true;
}

bool belcaster_parse_options(int argc, char **argv, belcaster_options *options)
{
    if (parse_arguments(argc, argv, options))
        return true;
    print_usage(argv[0]);
    return false;
}
