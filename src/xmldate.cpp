// XML dateTime values and ISO 8601 durations of MM7 and PAP documents.
//
// Every text read here comes from a peer: numbers are bounded so that no
// field overflows, and the calendar arithmetic runs on 64-bit values with
// the day loop shortened by whole 400-year cycles, so that a duration of
// two thousand million days costs no more than one of a day.
#include "xmldate.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "log.h"

namespace {

const char FUNC_TIME[] = "xml_parse_time2";
const char FUNC_DATE[] = "xml_parse_date";

// Days of a 400-year Gregorian cycle: adding them to a date moves it by
// exactly 400 years.
constexpr int64_t CYCLE_DAYS = 146097;
constexpr int64_t CYCLE_YEARS = 400;

// Most characters of a dateTime's tail (fraction, zone) that are looked at.
constexpr size_t TAIL_MAX = 80;

int64_t fquotient(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

int64_t modulo(int64_t a, int64_t b)
{
    return a - fquotient(a, b) * b;
}

int64_t fquotient3(int64_t a, int64_t low, int64_t high)
{
    return fquotient(a - low, high - low);
}

int64_t modulo3(int64_t a, int64_t low, int64_t high)
{
    return modulo(a - low, high - low) + low;
}

bool leapyear(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t maxdays64(int64_t year, int64_t month)
{
    int64_t m = modulo3(month, 1, 13);
    int64_t y = year + fquotient3(month, 1, 13);
    switch (m) {
    case 2:
        return leapyear(y) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

bool isdigit_c(char c)
{
    return c >= '0' && c <= '9';
}

// Reads decimal digits at *p (at most maxdigits, 0 for no limit) into *out;
// false when there is none or the number leaves int.
bool read_number(const char **p, int maxdigits, int *out)
{
    const char *s = *p;
    int64_t v = 0;
    int n = 0;
    while (isdigit_c(*s) && (maxdigits == 0 || n < maxdigits)) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            return false;
        s++;
        n++;
    }
    if (n == 0)
        return false;
    *p = s;
    *out = (int)v;
    return true;
}

// Exactly two digits.
bool read2(const char **p, int *out)
{
    const char *s = *p;
    if (!isdigit_c(s[0]) || !isdigit_c(s[1]))
        return false;
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    *p = s + 2;
    return true;
}

// The zone after the seconds, in seconds east of UTC: "Z", "+hh:mm",
// "-hh:mm", "+hhmm", "-hhmm" (a fraction of a second before it is
// skipped). Any other tail is not interpreted: the time reads as UTC.
int zone_offset(const char *tail)
{
    size_t len = strnlen(tail, TAIL_MAX);
    const char *p = tail;
    const char *end = tail + len;
    if (p < end && *p == '.') {
        p++;
        while (p < end && isdigit_c(*p))
            p++;
    }
    if (p >= end || (*p != '+' && *p != '-'))
        return 0;
    int sign = *p == '-' ? -1 : 1;
    p++;
    int hh = 0, mm = 0;
    if (end - p < 4 || !read2(&p, &hh))
        return 0;
    if (*p == ':')
        p++;
    if (end - p < 2 || !read2(&p, &mm))
        return 0;
    if (hh > 23 || mm > 59)
        return 0;
    return sign * (hh * 3600 + mm * 60);
}

// The six numbers of a dateTime and whether they read; the count of items
// read (a tail counts as one) goes to *count.
bool read_datetime(const char *value, int f[6], const char **tail, int *count)
{
    static const char seps[] = {'-', '-', 'T', ':', ':'};
    const char *p = value;
    *count = 0;
    bool negyear = false;
    if (*p == '-') {
        negyear = true;
        p++;
    }
    for (int i = 0; i < 6; i++) {
        if (!read_number(&p, i == 5 ? 2 : 0, &f[i]))
            return false;
        ++*count;
        if (i < 5) {
            if (*p != seps[i])
                return false;
            p++;
        }
    }
    if (negyear)
        f[0] = -f[0];
    *tail = p;
    if (*p)
        ++*count;
    return true;
}

bool parse_time(const char *value, struct tm *tm, time_t *result)
{
    if (!value)
        return false;
    int f[6] = {0, 0, 0, 0, 0, 0};
    const char *tail = "";
    int count = 0;
    bool ok = read_datetime(value, f, &tail, &count);
    xlog(XLOG_DEBUG2, "%s: Parsed '%s', got %d values\n", FUNC_TIME, value, count);
    if (!ok)
        return false;
    struct tm t;
    memset(&t, 0, sizeof t);
    // the year of a struct tm counts from 1900; a year written so large
    // that it does not fit does not read
    if (f[0] < INT_MIN + 1900)
        return false;
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    time_t secs = timegm(&t);
    if (secs == (time_t)-1 && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31 &&
                                t.tm_hour == 23 && t.tm_min == 59 && t.tm_sec == 59))
        return false;
    secs -= zone_offset(tail);
    struct tm out;
    if (!gmtime_r(&secs, &out))
        return false;
    if (tm)
        *tm = out;
    *result = secs;
    return true;
}

const char *field_name(int rank)
{
    static const char *const names[] = {"", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECONDS"};
    return rank >= 1 && rank <= 6 ? names[rank] : "";
}

void reset(dateinfo_t *d, int rank)
{
    d->fieldseen = rank;
    d->decimalpart = 0;
    d->negvalue = d->negdefault;
    d->value = 0;
    d->divisor = 1.0;
    d->dvalue = 0;
}

} // namespace

extern "C" {

int maxdays(int year, int month)
{
    return (int)maxdays64(year, month);
}

time_t xml_parse_time2(const char *value, struct tm *tm)
{
    time_t t = -1;
    if (!parse_time(value, tm, &t))
        return -1;
    return t;
}

time_t xml_parse_time(const char *value)
{
    return xml_parse_time2(value, nullptr);
}

int xml_parse_date(const char *buf, struct tm *expdate, int *relative)
{
    if (!buf || !*buf)
        return -1;
    dateinfo_t d;
    memset(&d, 0, sizeof d);
    const char *p = buf;
    if (*p == '-') {
        d.negdefault = 1;
        p++;
    }
    if (*p != 'P') {
        *relative = 0;
        time_t t;
        return parse_time(buf, expdate, &t) ? 0 : -1;
    }
    *relative = 1;
    memset(expdate, 0, sizeof *expdate);
    reset(&d, 0);
    bool digits = false; // the current number has a digit
    int tpos = -1;       // where the 'T' stood
    bool aftert = false; // a time field was stored after the 'T'
    for (p++; *p; p++) {
        int pos = (int)(p - buf);
        char c = *p;
        int rank = 0;
        int *field = nullptr;
        const char *label = nullptr;
        bool allowed = false;
        if (isdigit_c(c)) {
            if (d.decimalpart) {
                d.divisor *= 10.0;
                d.dvalue += (c - '0') / d.divisor;
            } else {
                if (d.value > (INT_MAX - (c - '0')) / 10) {
                    xlog(XLOG_DEBUG, "%s: Number too large at position %d in %s\n", FUNC_DATE, pos,
                         buf);
                    return -1;
                }
                d.value = d.value * 10 + (c - '0');
            }
            digits = true;
            continue;
        }
        switch (c) {
        case '.':
            if (d.decimalpart || !digits)
                break;
            d.decimalpart = 1;
            continue;
        case '-':
            if (digits)
                break;
            d.negvalue = !d.negdefault;
            continue;
        case 'T':
            if (d.timepart) {
                xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in %s\n",
                     FUNC_DATE, pos, buf);
                return -1;
            }
            if (digits) {
                xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in %s\n",
                     FUNC_DATE, pos, buf);
                return -1;
            }
            d.timepart = 1;
            tpos = pos;
            continue;
        case 'Y':
            rank = 1, field = &expdate->tm_year, label = "year";
            allowed = !d.timepart && d.fieldseen == 0;
            break;
        case 'M':
            if (d.timepart) {
                rank = 5, field = &expdate->tm_min, label = "minute";
                allowed = d.fieldseen <= 4;
            } else {
                rank = 2, field = &expdate->tm_mon, label = "month";
                allowed = d.fieldseen <= 1;
            }
            break;
        case 'D':
            rank = 3, field = &expdate->tm_mday, label = "day";
            allowed = !d.timepart && d.fieldseen <= 2;
            break;
        case 'H':
            rank = 4, field = &expdate->tm_hour, label = "hour";
            allowed = d.timepart && d.fieldseen <= 3;
            break;
        case 'S':
            rank = 6, field = &expdate->tm_sec, label = "seconds";
            allowed = d.timepart && d.fieldseen <= 5;
            break;
        case 'Z':
            p = buf + strlen(buf) - 1; // the rest is not looked at
            continue;
        default:
            break;
        }
        if (!field) {
            xlog(XLOG_DEBUG, "%s: Invalid char %c (0x%02x) at position %d in %s\n", FUNC_DATE,
                 c >= 32 && c < 127 ? c : '?', (unsigned char)c, pos, buf);
            return -1;
        }
        if (!allowed || !digits) {
            xlog(XLOG_DEBUG, "%s: Invalid %s field at position %d in %s\n", FUNC_DATE,
                 field_name(rank), pos, buf);
            return -1;
        }
        *field = d.negvalue ? -d.value : d.value;
        xlog(XLOG_DEBUG2, "%s: Set %s to %d\n", FUNC_DATE, label, *field);
        if (d.timepart)
            aftert = true;
        reset(&d, rank);
        digits = false;
    }
    if (digits || d.decimalpart) {
        // a number without its designator says nothing about its unit
        xlog(XLOG_DEBUG, "%s: Number without field designator at the end of %s\n", FUNC_DATE, buf);
        return -1;
    }
    if (d.timepart && !aftert)
        xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in %s (ignored)\n",
             FUNC_DATE, tpos, buf);
    return 0;
}

int xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result)
{
    // calendar years and months 1..12, as the published algorithm has them
    int64_t smonth = (int64_t)base->tm_mon + 1;
    int64_t syear = (int64_t)base->tm_year + 1900;

    int64_t temp = smonth + diff->tm_mon;
    int64_t month = modulo3(temp, 1, 13);
    int64_t carry = fquotient3(temp, 1, 13);
    int64_t year = syear + diff->tm_year + carry;

    temp = (int64_t)base->tm_sec + diff->tm_sec;
    int64_t sec = modulo(temp, 60);
    carry = fquotient(temp, 60);
    temp = (int64_t)base->tm_min + diff->tm_min + carry;
    int64_t min = modulo(temp, 60);
    carry = fquotient(temp, 60);
    temp = (int64_t)base->tm_hour + diff->tm_hour + carry;
    int64_t hour = modulo(temp, 24);
    carry = fquotient(temp, 24);

    int64_t md = maxdays64(year, month);
    int64_t tempdays = base->tm_mday > md ? md : base->tm_mday < 1 ? 1 : base->tm_mday;
    int64_t day = tempdays + diff->tm_mday + carry;

    // Whole 400-year cycles first: the first of a month plus CYCLE_DAYS is
    // the first of the same month 400 years on, so the remaining loop runs
    // over at most 400 years' months.
    if (day > CYCLE_DAYS) {
        int64_t k = (day - 1) / CYCLE_DAYS;
        day -= k * CYCLE_DAYS;
        year += k * CYCLE_YEARS;
    } else if (day < -CYCLE_DAYS) {
        int64_t k = (-day) / CYCLE_DAYS;
        day += k * CYCLE_DAYS;
        year -= k * CYCLE_YEARS;
    }
    for (;;) {
        int64_t step;
        if (day < 1) {
            day += maxdays64(year, month - 1);
            step = -1;
        } else if (day > maxdays64(year, month)) {
            day -= maxdays64(year, month);
            step = 1;
        } else {
            break;
        }
        temp = month + step;
        month = modulo3(temp, 1, 13);
        year += fquotient3(temp, 1, 13);
    }

    if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) {
        if (result != base)
            *result = *base;
        return -1;
    }
    struct tm r;
    memset(&r, 0, sizeof r);
    r.tm_year = (int)(year - 1900);
    r.tm_mon = (int)(month - 1);
    r.tm_mday = (int)day;
    r.tm_hour = (int)hour;
    r.tm_min = (int)min;
    r.tm_sec = (int)sec;
    struct tm norm = r;
    if (timegm(&norm) != (time_t)-1 || (r.tm_year == 69 && r.tm_mon == 11 && r.tm_mday == 31)) {
        r.tm_wday = norm.tm_wday;
        r.tm_yday = norm.tm_yday;
    }
    *result = r;
    return 0;
}

} // extern "C"
