// The run of belcaster: open the device, ask the kernel for its geometry,
// read the boot sector and its backup, choose the target geometry, report,
// and write both sectors only under -w. Every error ends the run at once;
// a failure after the main sector was written leaves the backup as it was.
#include "belcaster.h"

#include "belcaster_options.h"
#include "boot_sector.h"
#include "device_geometry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

constexpr uint16_t source_sector_bytes = 512;
constexpr uint16_t target_sector_bytes = 4096;

// Lines of the report go to standard output, warnings and errors to standard
// error; each is written as one line.
static void say(const char *line) { std::puts(line); }
static void warn(const char *text) { std::fputs(text, stderr); }

[[noreturn]] static void fail(const char *text)
{
    warn(text);
    std::exit(2);
}

[[noreturn]] static void fail_system(const char *operation)
{
    std::perror(operation);
    std::exit(2);
}

// Reads or writes the whole count unless the device ends or refuses;
// interrupted calls are retried. Returns the bytes moved.
static size_t transfer_all(int fd, uint8_t *buffer, size_t count, bool writing)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = writing ? write(fd, buffer + done, count - done) : read(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

static int open_device(const belcaster_options &options)
{
    int fd = open(options.device, (options.write ? O_RDWR : O_RDONLY) | O_SYNC);
    if (fd < 0)
        fail_system("open");
    return fd;
}

// The hidden-sectors field has 32 bits: a partition starting beyond them
// cannot be described, and writing the low half would point elsewhere.
static uint32_t kernel_start_sector(const disk_geometry &geometry)
{
    if (geometry.start > UINT32_MAX) {
        std::fprintf(stderr, "ERROR: Partition start sector %lu does not fit the 32-bit hidden sectors field.\n",
                     geometry.start);
        std::exit(2);
    }
    return geometry.start;
}

// True when the kernel knows the geometry. A whole disk (start 0) is only
// reported, never written, unless forced.
static bool ask_disk_geometry(int fd, const belcaster_options &options, disk_geometry *geometry)
{
    if (query_disk_geometry(fd, geometry)) {
        if (!options.force && geometry->start == 0) {
            warn("This looks like an entire disk (start=0) instead of a single partition.\n");
            warn("It will not be modified without the -f (force) option.\n");
            if (options.write)
                std::exit(2);
        }
        return true;
    }
    int reason = errno;
    if (!options.no_partition) {
        warn("Failed to read disk geometry.  Perhaps this is not a partition?\n");
        warn("Verify that you are using the correct device or use the -b option.\n");
        warn("The exact error was:\n");
        errno = reason;
        fail_system("ioctl");
    }
    if (!options.start_given && options.write) {
        warn("Failed to read disk geometry, and -s option was not specified.\n");
        warn("No update can be made without this information.\n");
        warn("The exact error was:\n");
        errno = reason;
        fail_system("ioctl");
    }
    return false;
}

static void read_main_sector(int fd, uint8_t *sector)
{
    errno = 0;
    if (transfer_all(fd, sector, boot_sector_bytes, false) < boot_sector_bytes) {
        int reason = errno;
        warn("Error reading device!\n");
        // A device that ends before the sector sets no error number: its
        // text would read "Success".
        if (reason == 0) fail("read: unexpected end of input\n");
        errno = reason;
        fail_system("read");
    }
}

// Patches the main sector in memory for a 4096-byte-sector disk. The backup
// is left as read, so the sectors now differ and the run asks for -w.
static void convert_to_4k(int fd, uint8_t *sector, const belcaster_options &options)
{
    say("--- 512-byte to 4K Conversion Mode ---");
    if (read_bytes_per_sector(sector) != source_sector_bytes)
        fail("ERROR: Conversion source filesystem is not 512-byte sector size. Aborting.\n");
    int device_sector_bytes = 0;
    if (!query_logical_sector_size(fd, &device_sector_bytes)) {
        std::perror("ioctl(BLKSSZGET)");
        fail("ERROR: Could not determine target device sector size. Aborting.\n");
    }
    if (device_sector_bytes != target_sector_bytes)
        fail("ERROR: Target device logical sector size is not 4096. Aborting.\n");
    say("Checks passed: Source is 512b, Target is 4096b.");

    uint32_t old_sectors_per_cluster = decode_sectors_per_cluster(sector[sectors_per_cluster_offset]);
    uint32_t new_sectors_per_cluster =
        uint64_t{old_sectors_per_cluster} * source_sector_bytes / target_sector_bytes;
    if (new_sectors_per_cluster == 0)
        fail("ERROR: Calculated target sectors-per-cluster is zero. Check cluster size. Aborting.\n");
    // Dividing by the ratio gives the scaled count without overflowing the product.
    uint64_t old_total = read_total_sectors(sector);
    uint64_t new_total = old_total / (target_sector_bytes / source_sector_bytes);
    if (options.print) {
        std::printf("Old BPB: BytesPerSector=%d, SectorsPerCluster=%d, TotalSectors=%llu\n", source_sector_bytes,
                    int(old_sectors_per_cluster), (unsigned long long)old_total);
        std::printf("New BPB: BytesPerSector=%d, SectorsPerCluster=%d, TotalSectors=%llu\n", target_sector_bytes,
                    int(new_sectors_per_cluster), (unsigned long long)new_total);
    }
    store_bytes_per_sector(sector, target_sector_bytes);
    sector[sectors_per_cluster_offset] = encode_sectors_per_cluster(new_sectors_per_cluster);
    store_total_sectors(sector, new_total);
    say("BPB values patched in memory.");
}

// The backup boot sector is the device's last 512 bytes. Returns the device
// size in bytes.
static off_t read_backup_sector(int fd, uint8_t *backup)
{
    off_t device_bytes = lseek(fd, 0, SEEK_END);
    if (device_bytes <= 0) {
        std::perror("lseek64(SEEK_END)");
        fail("Unable to determine device size to locate backup sector.\n");
    }
    if (device_bytes == off_t(boot_sector_bytes))
        fail("Unable to determine last (backup) sector!\n");
    if (lseek(fd, device_bytes - boot_sector_bytes, SEEK_SET) < 0)
        fail_system("lseek64 to backup sector");
    if (transfer_all(fd, backup, boot_sector_bytes, false) < boot_sector_bytes)
        fail("Unable to read backup sector.\n");
    return device_bytes;
}

// The command line wins over the kernel, the kernel over the filesystem.
static uint64_t choose_target(const belcaster_options &options, bool geometry_known,
                              const disk_geometry &geometry, uint64_t filesystem_value)
{
    if (options.geometry_given) {
        if (options.heads == 0 || options.sectors_per_track == 0)
            fail("Must specify both heads and sectors per track or none!\n");
        uint32_t start = options.start_given ? options.start
                         : geometry_known    ? kernel_start_sector(geometry)
                                             : 0;
        return make_geometry(options.sectors_per_track, options.heads, start);
    }
    if (options.start_given)
        return make_geometry(geometry_sectors_per_track(filesystem_value), geometry_heads(filesystem_value),
                             options.start);
    if (geometry_known)
        return make_geometry(geometry.sectors, geometry.heads, kernel_start_sector(geometry));
    return filesystem_value;
}

static void print_geometry_line(const char *label, uint64_t value)
{
    std::printf("%s%d\t%d\t%lu\n", label, geometry_heads(value), geometry_sectors_per_track(value),
                (unsigned long)geometry_hidden_sectors(value));
}

static void print_details(bool geometry_known, const disk_geometry &geometry, uint64_t filesystem_value,
                          uint64_t backup_value, uint64_t target)
{
    std::printf("\t\tHeads\tSectors\tStart\n");
    if (geometry_known)
        std::printf("partition:\t%d\t%d\t%lu\n", geometry.heads, geometry.sectors, geometry.start);
    print_geometry_line("filesystem:\t", filesystem_value);
    print_geometry_line("backup sector\t", backup_value);
    print_geometry_line("target:\t\t", target);
}

static void write_boot_sectors(int fd, const uint8_t *sector, off_t device_bytes)
{
    uint8_t copy[boot_sector_bytes];
    std::memcpy(copy, sector, sizeof copy);
    if (lseek(fd, 0, SEEK_SET) < 0)
        fail_system("lseek");
    if (transfer_all(fd, copy, sizeof copy, true) < sizeof copy)
        fail_system("write");
    say("Main boot sector written successfully.");
    if (lseek(fd, device_bytes - boot_sector_bytes, SEEK_SET) < 0)
        fail_system("lseek64 to backup sector");
    if (transfer_all(fd, copy, sizeof copy, true) < sizeof copy)
        fail_system("write to backup sector");
    say("Backup boot sector written successfully.");
    if (fsync(fd) != 0)
        fail_system("fsync");
    if (close(fd) != 0)
        fail_system("close");
    say("done!");
}

int belcaster_main(int argc, char **argv)
{
    say("belcaster version 1.1-4k");
    if (argc < 2) {
        std::fflush(stdout);
        print_usage(argv[0]);
        return 2;
    }
    belcaster_options options;
    if (!belcaster_parse_options(argc, argv, &options))
        return 1;

    int fd = open_device(options);
    disk_geometry geometry{};
    bool geometry_known = ask_disk_geometry(fd, options, &geometry);

    uint8_t sector[boot_sector_bytes];
    read_main_sector(fd, sector);
    if (!has_ntfs_signature(sector) && !options.force) {
        warn("This device does not appear to be a real NTFS volume.\n");
        if (options.write)
            std::exit(2);
    }
    if (options.convert_to_4k)
        convert_to_4k(fd, sector, options);
    else if (read_bytes_per_sector(sector) != source_sector_bytes)
        fail("Sector size is not 512. this mode is not supported!\n");

    uint8_t backup[boot_sector_bytes];
    off_t device_bytes = read_backup_sector(fd, backup);
    uint64_t filesystem_value = read_geometry(sector);
    uint64_t backup_value = read_geometry(backup);
    uint64_t target = choose_target(options, geometry_known, geometry, filesystem_value);
    if (options.print)
        print_details(geometry_known, geometry, filesystem_value, backup_value, target);

    if (target == filesystem_value && target == backup_value && !options.force &&
        std::memcmp(sector, backup, boot_sector_bytes) == 0) {
        say("No changes neccessary.");
        return 0;
    }
    if (!options.write) {
        say("Changes will be written to disk only with -w flag");
        if (options.convert_to_4k)
            say("In conversion mode, this means the BPB and geometry will be updated.");
        return 1;
    }
    store_geometry(sector, target);
    write_boot_sectors(fd, sector, device_bytes);
    return 0;
}
