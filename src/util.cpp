#include "util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "confhook.h"
#include "log.h"
#include "memory.h"
#include "thread.h"
#include "vbuf.h"

namespace {

// Protocol numbers of the connectors whose time texts differ from the plain
// form; the connector module owns the full enumeration.
constexpr int proto_ucp = 4;
constexpr int proto_cimd2 = 6;
constexpr int proto_smpp = 8;
constexpr int proto_gsm = 10;

// Names for the trace line of calc_parsetime only.
const char *const protocol_names[] = {
    "NONE", "QAP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS",   "GSM",
    "YXE",  "cdr",  "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

const char *protocol_name(int protocol)
{
    if (protocol >= 0 && protocol < (int)(sizeof protocol_names / sizeof protocol_names[0]))
        return protocol_names[protocol];
    return "(null)";
}

// Set once before threads start; atomic so that a test moving the clock
// while log writers run stays free of data races.
std::atomic<int> time_offset{0};

// SMPP relative periods count years of 372 days and months of 31 days, so
// that a period we write reads back unchanged.
constexpr int64_t smpp_year = 32140800;
constexpr int64_t smpp_month = 2678400;

void append_2digits(vbuf_t *v, int64_t n)
{
    vbuf_appendint0(v, n, 2);
}

// YYMMDDhhmmss, the layout of CIMD2 and of SMPP absolute times
void append_yymmddhhmmss(vbuf_t *v, const struct tm &tm)
{
    for (int f : {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec})
        append_2digits(v, f);
}

// Two-digit years: below 70 means 20xx, otherwise 19xx (as tm_year).
int pivot_year(int yy)
{
    return yy < 70 ? yy + 100 : yy;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int mon, int day)
{
    y -= mon <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int mon)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return mon == 2 && leap ? 29 : days[mon - 1];
}

// mktime looks at the zone again on every call (with TZ unset, a stat of
// the zone file under the C library's lock, where every thread reading a
// receipt's dates queued). Within a local hour that no change of the clocks
// comes near, the offset mktime gave for one time of the hour holds for
// every other, so each thread keeps the offsets of the hours it converted
// last and works their other times out itself. An hour that a change
// repeats or skips, or that lies within a day of one, is left to mktime
// every time: its pick there follows the zone's rules and its own last
// guess, and stays as it was. The offsets kept are forgotten when TZ
// differs from the one they were found under and once they are a second
// old, so a TZ set meanwhile counts at once, and a new zone file (which
// mktime reads again when TZ is unset) within a second, as mktime sees it.
constexpr int kHourSlots = 8;
constexpr int64_t kOffsetLifeNs = 1000000000;

struct HourOffset {
    int64_t key = -1;   // the local hour, hour_key(); -1: none
    int64_t made = 0;   // when, on the monotonic clock (ns)
    int64_t offset = 0; // the local hour's start as if UTC, minus its time_t
};

struct ZoneOffsets {
    HourOffset slots[kHourSlots];
    unsigned next = 0;
    bool tz_set = false; // TZ was set when the offsets were found
    bool tz_long = false; // TZ too long to keep: nothing is kept
    char tz[128] = {};
};

thread_local ZoneOffsets zone_offsets;

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The offsets kept hold for the TZ in force now: when TZ has changed they
// are forgotten. False when offsets cannot be kept under this TZ.
bool zone_offsets_hold(ZoneOffsets &z)
{
    const char *tz = getenv("TZ");
    if (!tz ? !z.tz_set : z.tz_set && strcmp(tz, z.tz) == 0)
        return !z.tz_long;
    for (HourOffset &h : z.slots)
        h.key = -1;
    z.tz_set = tz != nullptr;
    z.tz_long = tz && strlen(tz) >= sizeof z.tz;
    if (z.tz_set && !z.tz_long)
        strcpy(z.tz, tz);
    else if (z.tz_long)
        strcpy(z.tz, "");
    return !z.tz_long;
}

int64_t hour_key(int tm_year, int mon, int day, int hour)
{
    return (((int64_t)tm_year * 13 + mon) * 32 + day) * 24 + hour;
}

bool fields_are(const struct tm &tm, int tm_year, int mon, int day, int hour, int min, int sec)
{
    return tm.tm_year == tm_year && tm.tm_mon == mon - 1 && tm.tm_mday == day &&
           tm.tm_hour == hour && tm.tm_min == min && tm.tm_sec == sec;
}

// True when the local hour that starts at `start` (its time_t) and is
// hour_utc as if UTC has one offset throughout, every time of it once, and
// no change of the clocks within a day on either side: one that repeats
// it (the clocks going back after it, or having gone back before it) would
// show as another offset there. The inner looks catch a change undone
// within the day.
bool plain_hour(time_t start, int tm_year, int mon, int day, int hour)
{
    struct tm first, last;
    time_t end = start + 3599;
    if (!localtime_r(&start, &first) || !localtime_r(&end, &last))
        return false;
    if (!fields_are(first, tm_year, mon, day, hour, 0, 0) ||
        !fields_are(last, tm_year, mon, day, hour, 59, 59) || first.tm_gmtoff != last.tm_gmtoff)
        return false;
    for (time_t at : {start - 26 * 3600, start - 3 * 3600, end + 3 * 3600, end + 26 * 3600}) {
        struct tm near;
        if (!localtime_r(&at, &near) || near.tm_gmtoff != first.tm_gmtoff)
            return false;
    }
    return true;
}

time_t local_mktime(int tm_year, int mon, int day, int hour, int min, int sec)
{
    // a time that mktime would first bring into range goes to it as it is
    bool in_range = tm_year >= 70 && tm_year < 300 && mon >= 1 && mon <= 12 && day >= 1 &&
                    day <= days_in_month(tm_year + 1900, mon) && hour >= 0 && hour < 24 &&
                    min >= 0 && min < 60 && sec >= 0 && sec < 60;
    ZoneOffsets &z = zone_offsets;
    int64_t key = -1, hour_utc = 0, now = 0;
    if (in_range && zone_offsets_hold(z)) {
        key = hour_key(tm_year, mon, day, hour);
        hour_utc = days_from_civil(tm_year + 1900, mon, day) * 86400 + (int64_t)hour * 3600;
        now = monotonic_ns();
        for (const HourOffset &h : z.slots)
            if (h.key == key && now - h.made < kOffsetLifeNs) {
                time_t t = (time_t)(hour_utc - h.offset + min * 60 + sec);
                return t == (time_t)-1 ? 0 : t;
            }
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = tm_year;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // let the C library decide daylight-saving time for the parsed date, not
    // for the current moment, or times across a change come out an hour off
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1)
        return 0;
    if (key >= 0) {
        int64_t offset = hour_utc + min * 60 + sec - (int64_t)t;
        if (plain_hour((time_t)(hour_utc - offset), tm_year, mon, day, hour)) {
            HourOffset *h = nullptr;
            for (HourOffset &old : z.slots)
                if (old.key == key)
                    h = &old; // its time was up: renewed in place
            if (!h)
                h = &z.slots[z.next++ % kHourSlots];
            h->key = key;
            h->made = now;
            h->offset = offset;
        }
    }
    return t;
}

// SMPP absolute time "YYMMDDhhmmsstnnp": the fields are the sender's local
// time, nn quarter hours ahead of (+) or behind (-) UTC.
time_t smpp_absolute_with_zone(const char *text)
{
    int yy, mon, day, hour, min, sec, tenths, nn;
    if (sscanf(text, "%02d%02d%02d%02d%02d%02d%1d%02d", &yy, &mon, &day, &hour, &min, &sec,
               &tenths, &nn) != 8)
        return 0;
    if (nn < 0 || nn > 48)
        return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = pivot_year(yy);
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    time_t t = timegm(&tm);
    if (t == (time_t)-1)
        return 0;
    time_t offset = (time_t)nn * 900;
    return text[15] == '+' ? t - offset : t + offset;
}

// SMPP relative time "YYMMDDhhmmss000R": a period from now.
time_t smpp_relative(const char *text)
{
    int yy, mon, day, hour, min, sec;
    if (sscanf(text, "%02d%02d%02d%02d%02d%02d", &yy, &mon, &day, &hour, &min, &sec) != 6)
        return 0;
    int64_t period = yy * smpp_year + mon * smpp_month + (int64_t)day * 86400 +
                     (int64_t)hour * 3600 + (int64_t)min * 60 + sec;
    return xgetsecs2("calc_parsetime") + (time_t)period;
}

} // namespace

extern "C" {

char *zorvdir = nullptr;
char *spooldir = nullptr;

/* clock */

void set_time_offset(int offset)
{
    time_offset.store(offset, std::memory_order_relaxed);
}

time_t xgetsecs2(const char *name)
{
    (void)name;
    return time(nullptr) + time_offset.load(std::memory_order_relaxed);
}

void xgettime2(time_t *secs, int *usecs)
{
    struct timespec ts;
    time_t s;
    int us;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        s = ts.tv_sec + time_offset.load(std::memory_order_relaxed);
        us = (int)(ts.tv_nsec / 1000);
    } else {
        s = xgetsecs2("xgettime2");
        us = 0;
    }
    if (secs)
        *secs = s;
    if (usecs)
        *usecs = us;
}

void xgettime(time_t *secs, int *msecs)
{
    int us = 0;
    xgettime2(secs, &us);
    if (msecs)
        *msecs = us / 1000;
}

time_t get_timing_secs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0)
        return ts.tv_sec;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return ts.tv_sec;
    return time(nullptr);
}

void xpause(unsigned msecs)
{
    if (msecs == 0)
        return;
    thread_before_wait();
    poll(nullptr, 0, msecs > (unsigned)INT_MAX ? INT_MAX : (int)msecs);
}

/* protocol times */

int calc_prototime(vbuf_t *v, time_t secs, int protocol, const char *tz, int flags)
{
    if (!v)
        return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    long gmtoff = 0;
    if (!(flags & PROTOTIME_RELATIVE)) {
        time_t t = secs;
        localtime_r(&t, &tm);
        gmtoff = tm.tm_gmtoff;
    }
    int yy = tm.tm_year % 100;
    switch (protocol) {
    case proto_ucp:
        append_2digits(v, tm.tm_mday);
        append_2digits(v, tm.tm_mon + 1);
        append_2digits(v, yy);
        append_2digits(v, tm.tm_hour);
        append_2digits(v, tm.tm_min);
        if (flags & PROTOTIME_WITHSECONDS)
            append_2digits(v, tm.tm_sec);
        break;
    case proto_cimd2:
        append_yymmddhhmmss(v, tm);
        break;
    case proto_smpp:
        if (flags & PROTOTIME_RELATIVE) {
            int64_t s = (int64_t)((uint64_t)secs & (uint64_t)INT64_MAX);
            append_2digits(v, s / smpp_year);
            s %= smpp_year;
            append_2digits(v, s / smpp_month);
            s %= smpp_month;
            append_2digits(v, s / 86400);
            s %= 86400;
            append_2digits(v, s / 3600);
            s %= 3600;
            append_2digits(v, s / 60);
            append_2digits(v, s % 60);
            vbuf_append(v, "000R");
        } else {
            append_yymmddhhmmss(v, tm);
            vbuf_appendbyte(v, '0');
            if (tz) {
                vbuf_append(v, tz);
            } else {
                long quarters = gmtoff / 900;
                append_2digits(v, quarters < 0 ? -quarters : quarters);
                vbuf_appendbyte(v, gmtoff >= 0 ? '+' : '-');
            }
        }
        break;
    case proto_gsm: {
        // semi-octets: the units digit of each field comes first
        int fields[6] = {yy, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        for (int f : fields) {
            vbuf_appendbyte(v, (char)('0' + f % 10));
            vbuf_appendbyte(v, (char)('0' + f / 10 % 10));
        }
        vbuf_append(v, tz ? tz : "00");
        break;
    }
    default:
        // the far end of the calendar has years beyond int once 1900 is added
        vbuf_appendint0(v, (int64_t)tm.tm_year + 1900, 4);
        vbuf_appendbyte(v, '-');
        append_2digits(v, tm.tm_mon + 1);
        vbuf_appendbyte(v, '-');
        append_2digits(v, tm.tm_mday);
        vbuf_appendbyte(v, ' ');
        append_2digits(v, tm.tm_hour);
        vbuf_appendbyte(v, ':');
        append_2digits(v, tm.tm_min);
        vbuf_appendbyte(v, ':');
        append_2digits(v, tm.tm_sec);
        break;
    }
    return vbuf_length(v);
}

time_t calc_parsetime(const char *text, int protocol)
{
    if (!text)
        return 0;
    xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", "calc_parsetime", text,
         protocol_name(protocol));
    int y = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    switch (protocol) {
    case proto_cimd2:
        if (sscanf(text, "%02d%02d%02d%02d%02d%02d", &y, &mon, &day, &hour, &min, &sec) != 6)
            return 0;
        return local_mktime(pivot_year(y), mon, day, hour, min, sec);
    case proto_smpp: {
        size_t len = strlen(text);
        if (len == 14) {
            if (sscanf(text, "%04d%02d%02d%02d%02d%02d", &y, &mon, &day, &hour, &min, &sec) != 6)
                return 0;
            // a four-digit year needs no pivot
            return local_mktime(y - 1900, mon, day, hour, min, sec);
        }
        if (len == 16 && text[15] == 'R')
            return smpp_relative(text);
        if (len == 16 && (text[15] == '+' || text[15] == '-'))
            return smpp_absolute_with_zone(text);
        if (sscanf(text, "%02d%02d%02d%02d%02d", &y, &mon, &day, &hour, &min) < 5)
            return 0;
        return local_mktime(pivot_year(y), mon, day, hour, min, 0);
    }
    case proto_ucp:
        if (sscanf(text, "%02d%02d%02d%02d%02d%02d", &day, &mon, &y, &hour, &min, &sec) != 6)
            return 0;
        return local_mktime(pivot_year(y), mon, day, hour, min, sec);
    default:
        if (sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &y, &mon, &day, &hour, &min, &sec) != 6)
            return 0;
        return local_mktime(y - 1900, mon, day, hour, min, sec);
    }
}

int gettimestamp(vbuf_t *v, time_t secs)
{
    if (!v)
        return 0;
    time_t t = secs ? secs : xgetsecs2("gettimestamp");
    struct tm tm;
    localtime_r(&t, &tm);
    // the far end of the calendar has years beyond int once 1900 is added
    vbuf_appendint0(v, (int64_t)tm.tm_year + 1900, 4);
    append_2digits(v, tm.tm_mon + 1);
    append_2digits(v, tm.tm_mday);
    append_2digits(v, tm.tm_hour);
    append_2digits(v, tm.tm_min);
    append_2digits(v, tm.tm_sec);
    return vbuf_length(v);
}

int gsm340_parsevp(int octet)
{
    if (octet < 0)
        return 0;
    if (octet <= 143)
        return (octet + 1) * 300;
    if (octet <= 167)
        return 43200 + (octet - 143) * 1800;
    if (octet <= 196)
        return (octet - 166) * 86400;
    if (octet <= 255)
        return (octet - 192) * 604800;
    return 0;
}

int gsm340_calcvp(int secs)
{
    int vp;
    if (secs / 1800 <= 24) {
        vp = secs / 300 - 1;
        if (vp < 0)
            vp = 0;
        if (vp > 143)
            vp = 143;
    } else if (secs / 3600 <= 24) {
        vp = 119 + secs / 1800;
        if (vp > 167)
            vp = 167;
    } else if (secs / 86400 <= 30) {
        vp = 166 + secs / 86400;
    } else {
        vp = 192 + secs / 604800;
    }
    // the octet holds at most 63 weeks; a longer period must not wrap into
    // a short one on the wire
    return vp > 255 ? 255 : vp;
}

/* timevals */

void tv_assign2(struct timeval *tv, long secs, int usecs)
{
    if (!tv)
        return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

void tv_assign(struct timeval *tv, long secs, int msecs)
{
    tv_assign2(tv, secs, msecs * 1000);
}

int tv_compare(const struct timeval *a, const struct timeval *b)
{
    if (!a)
        return -1;
    if (!b)
        return 1;
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_usec != b->tv_usec)
        return a->tv_usec < b->tv_usec ? -1 : 1;
    return 0;
}

void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff)
{
    if (!diff)
        return;
    long sec = (to ? to->tv_sec : 0) - (from ? from->tv_sec : 0);
    long usec = (long)(to ? to->tv_usec : 0) - (long)(from ? from->tv_usec : 0);
    if (sec > 0 && usec < 0) {
        sec--;
        usec += 1000000;
    } else if (sec < 0 && usec > 0) {
        sec++;
        usec -= 1000000;
    }
    diff->tv_sec = sec;
    diff->tv_usec = usec;
}

void tv_add(struct timeval *tv, const struct timeval *extra)
{
    if (!tv || !extra)
        return;
    long usec = (long)tv->tv_usec + (long)extra->tv_usec;
    tv->tv_sec += extra->tv_sec + usec / 1000000;
    tv->tv_usec = usec % 1000000;
}

int tv_parse(struct timeval *tv, const char *text)
{
    if (!tv || !text)
        return 0;
    double d;
    if (sscanf(text, "%lf", &d) != 1 || !std::isfinite(d) || d >= (double)LONG_MAX) {
        xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", "tv_parse", text);
        return 0;
    }
    if (d < 0) {
        xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", "tv_parse", text);
        return 0;
    }
    long secs = (long)d;
    tv->tv_sec = secs;
    tv->tv_usec = (int)((d - (double)secs) * 1000000.0);
    xlog(XLOG_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", "tv_parse", text, (long)tv->tv_sec,
         (long)tv->tv_usec);
    return 1;
}

/* directories */

int zorv_prepare_dir(const char *path)
{
    // another process may make it between the look and the mkdir: then
    // it is used like one found (the probe below tells whether it serves)
    struct stat st;
    if (stat(path, &st) != 0 && mkdir(path, 0700) != 0 && errno != EEXIST)
        return -1;
    char probe[4096];
    int n = snprintf(probe, sizeof probe, "%s/testXXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof probe)
        return -2;
    int fd = mkstemp(probe);
    if (fd < 0)
        return -2;
    close(fd);
    unlink(probe);
    return 0;
}

char *zorvdir_init(void)
{
    const char *env = getenv("ZORVDIR");
    return xstrdup(env ? env : "/etc/zorv");
}

const char *zorv_basedir(void)
{
    if (zorvdir)
        return zorvdir;
    const char *env = getenv("ZORVDIR");
    return env ? env : "/etc/zorv";
}

char *spooldir_init(dynconf3_t *dc3)
{
    char path[4096];
    int n;
    vbuf_t *value = nullptr;
    confhook_get_string(dc3, "SPOOLDIR", &value);
    const char *s = vbuf_nonempty_string(value);
    if (s) {
        xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", "spooldir_init", s);
        if (s[0] == '/')
            n = snprintf(path, sizeof path, "%s", s);
        else
            n = snprintf(path, sizeof path, "%s/%s", zorv_basedir(), s);
    } else {
        n = snprintf(path, sizeof path, "%s/spool", zorv_basedir());
    }
    vbuf_destroy(value);
    xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", "spooldir_init", path);
    // a cut path would name some other directory
    if (n < 0 || (size_t)n >= sizeof path) {
        xlog(XLOG_ERROR, "%s: Can't create spool directory `%s'\n", "spooldir_init", path);
        return nullptr;
    }
    switch (zorv_prepare_dir(path)) {
    case 0:
        return xstrdup(path);
    case -1:
        xlog(XLOG_ERROR, "%s: Can't create spool directory `%s'\n", "spooldir_init", path);
        return nullptr;
    default:
        xlog(XLOG_ERROR, "%s: Can't create files in the spool directory `%s'\n", "spooldir_init",
             path);
        return nullptr;
    }
}

int zorv_unlink(const char *path)
{
    if (!path)
        return -1;
    if (unlink(path) == 0)
        return 0;
    int err = errno;
    int rc = -1;
    int reported = err;
    if (err == EISDIR) {
        rc = rmdir(path);
        if (rc != 0)
            reported = errno;
    }
    if (err != ENOENT)
        xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", "zorv_unlink",
             reported, path);
    return rc;
}

/* small utilities */

int calc_checksum(const char *bytes, int len)
{
    if (!bytes)
        return 0;
    size_t n = len < 0 ? strlen(bytes) : (size_t)len;
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += (unsigned char)bytes[i];
    return (int)(sum % 256);
}

int append_checksum(vbuf_t *v, int offset)
{
    if (!v)
        return 0;
    int len = vbuf_length(v);
    if (offset < 0)
        offset = 0;
    if (offset > len)
        offset = len;
    int sum = calc_checksum(vbuf_notnull(v) + offset, len - offset);
    char hex[2] = {vbuf_hex[2 * sum], vbuf_hex[2 * sum + 1]};
    return vbuf_append2(v, hex, 2);
}

int unescape_url(char *text, int length)
{
    if (!text || length <= 0)
        return 0;
    auto digit = [](unsigned char c) -> int {
        if (c >= 'a')
            return c - 'a' + 10;
        if (c >= 'A')
            return c - 'A' + 10;
        return c - '0';
    };
    int i = 0, o = 0;
    bool to_end = true;
    while (i < length && text[i]) {
        char c = text[i];
        if (c == '+') {
            text[o++] = ' ';
            i++;
        } else if (c == '%') {
            if (i + 2 >= length || !text[i + 1] || !text[i + 2]) {
                to_end = false;
                break;
            }
            text[o++] = (char)((digit((unsigned char)text[i + 1]) << 4) +
                               digit((unsigned char)text[i + 2]));
            i += 3;
        } else {
            text[o++] = c;
            i++;
        }
    }
    if (to_end && o < i)
        text[o] = '\0';
    return o;
}

void xpdudump(const char *label, const char *bytes, int len)
{
    if (xloglevel <= XLOG_INFO || len <= 0 || !bytes)
        return;
    char *dump = (char *)zorv_malloc((size_t)len * 3 + 1);
    char *p = dump;
    for (int i = 0; i < len; i++) {
        unsigned char b = (unsigned char)bytes[i];
        *p++ = vbuf_hex[2 * b];
        *p++ = vbuf_hex[2 * b + 1];
        *p++ = ' ';
    }
    *p = '\0';
    if (label)
        xlog(XLOG_DEBUG, "%s: %s %s\n", "xpdudump", label, dump);
    else
        xlog(XLOG_DEBUG, "%s: %s\n", "xpdudump", dump);
    zorv_free(dump);
}

void fail_invalidoption(const char *progname, const char *option)
{
    printf("Invalid option %s\n", option ? option : "");
    printf("Run \"%s --help\" for more information on options.\n", progname ? progname : "");
}

int checkarg(const char *option, int index, int argc)
{
    if (index + 1 >= argc) {
        printf("Option %s requires an argument.\n", option ? option : "");
        return 1;
    }
    return 0;
}

int stty_getwinsize(int *rows, int *cols)
{
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rc == 0) {
        if (rows)
            *rows = ws.ws_row;
        if (cols)
            *cols = ws.ws_col;
    }
    return rc;
}

void swap_2bytes(void *p)
{
    unsigned char *b = (unsigned char *)p;
    unsigned char t = b[0];
    b[0] = b[1];
    b[1] = t;
}

void swap_4bytes(void *p)
{
    unsigned char *b = (unsigned char *)p;
    unsigned char t = b[0];
    b[0] = b[3];
    b[3] = t;
    t = b[1];
    b[1] = b[2];
    b[2] = t;
}

const char *zorv_mask_secret(const char *secret)
{
    return secret && *secret ? "***" : "";
}

} // extern "C"
