// exFAT timestamps: a 16-bit date, a 16-bit time and a 10-millisecond count
// in local time, converted to and from Unix seconds with the local zone
// offset that exfat_zone_offset_init measures once per mount. Called by the
// directory reader (node times) and the node write-back.
#include <cstring>
#include <ctime>

#include "exfat.h"

static time_t zone_offset;  // local time minus UTC, seconds; negative east of UTC

constexpr time_t EPOCH_1980 = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr time_t SECONDS_PER_DAY = 86400;
constexpr int DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

void exfat_zone_offset_init() {
    tzset();
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    utc.tm_isdst = -1;
    zone_offset = mktime(&utc) - now;
}

time_t exfat_time_to_unix(uint16_t date, uint16_t time, uint8_t centisec) {
    unsigned year = (date >> 9) + 1980;
    uint16_t month = (date >> 5) & 0x0F;
    uint16_t day = date & 0x1F;
    uint16_t hour = time >> 11;
    uint16_t minute = (time >> 5) & 0x3F;
    unsigned twosec = time & 0x1F;

    if (month < 1 || month > 12 || day == 0) {
        exfat_msg_error("bad date %u-%02hu-%02hu", year, month, day);
        return 0;
    }
    if (time > 0xBFFF || twosec >= 30 || minute >= 60) {
        exfat_msg_error("bad time %hu:%02hu:%02u", hour, minute, twosec * 2);
        return 0;
    }
    if (centisec >= 200) {
        exfat_msg_error("bad centiseconds count %hhu", centisec);
        return 0;
    }
    time_t years = year - 1980;
    time_t days = years * 365 + (years + 3) / 4 + DAYS_BEFORE_MONTH[month - 1];
    if (year % 4 == 0 && month > 2) days++;
    days += day - 1;
    return EPOCH_1980 + days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + twosec * 2 + centisec / 100 +
           zone_offset;
}

void exfat_unix_to_time(time_t unix_time, uint16_t *date, uint16_t *time, uint8_t *centisec) {
    // Instants before 1980-01-01 local time cannot be stored: they become it.
    time_t base = EPOCH_1980 + zone_offset;
    time_t s = (unix_time > base ? unix_time : base) - base;
    time_t days = s / SECONDS_PER_DAY;
    time_t year_offset = (4 * days) / 1461;
    time_t day_of_year = days - 365 * year_offset - (year_offset + 3) / 4;
    bool leap = year_offset % 4 == 0;

    int month = 12;
    for (int m = 1; m < 12; m++) {
        time_t next = DAYS_BEFORE_MONTH[m] + (leap && m >= 2 ? 1 : 0);
        if (day_of_year < next) {
            month = m;
            break;
        }
    }
    time_t month_start = DAYS_BEFORE_MONTH[month - 1] + (leap && month > 2 ? 1 : 0);
    unsigned day = unsigned(day_of_year - month_start) + 1;

    time_t in_day = s % SECONDS_PER_DAY;
    unsigned hour = unsigned(in_day / 3600);
    unsigned minute = unsigned(in_day / 60 % 60);
    unsigned second = unsigned(in_day % 60);

    *date = uint16_t(((unsigned(year_offset) & 0x7F) << 9) | (unsigned(month) << 5) | day);
    *time = uint16_t((hour << 11) | (minute << 5) | (second / 2));
    if (centisec) *centisec = uint8_t((second % 2) * 100);
}
