/* XML Schema dateTime values and ISO 8601 durations, as MM7 and PAP
 * documents carry them (time stamps, delivery times, expiry dates), and the
 * addition of a duration to a date-time.
 *
 * A date-time is handed over as a broken-down UTC time (struct tm) and as
 * seconds since the epoch; the local time zone of the host plays no part.
 * A duration is handed over in the same structure with each field holding
 * a count: years in tm_year, months in tm_mon, days in tm_mday, hours in
 * tm_hour, minutes in tm_min, seconds in tm_sec (each may be negative). */
#ifndef ZORV_XMLDATE_H
#define ZORV_XMLDATE_H

#include <time.h>

#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* The state of the duration reader. */
typedef struct dateinfo_t {
    int timepart;    /* set once 'T' was seen */
    int decimalpart; /* set once '.' was seen in the current number */
    int negvalue;    /* the current number is negative */
    int negdefault;  /* the whole duration is negative */
    int value;       /* the current number */
    int fieldseen;   /* rank of the last designator: 0 none, 1 years, 2 months,
                      * 3 days, 4 hours, 5 minutes, 6 seconds */
    double divisor, dvalue; /* the fraction being read (it has no effect) */
} dateinfo_t;

/* Reads a dateTime "yyyy-mm-ddThh:mm:ss", optionally followed by a
 * fraction of a second and a zone: "Z", "+hh:mm", "-hh:mm", "+hhmm" or
 * "-hhmm" is applied, so that the result is the UTC instant; no zone reads
 * as UTC. Returns the seconds since the epoch and leaves the normalised UTC
 * fields in tm (may be NULL); -1 when the text does not read. */
time_t xml_parse_time2(const char *value, struct tm *tm);
/* xml_parse_time2 without the broken-down result. */
time_t xml_parse_time(const char *value);
/* Reads a dateTime or a duration ("P1Y2M3DT4H5M6S", a leading '-' for a
 * negative one). *relative becomes 1 for a duration (its counts in
 * expdate) and 0 for a dateTime (its UTC fields in expdate). Returns 0, or
 * -1 when the text does not read. */
int xml_parse_date(const char *buf, struct tm *expdate, int *relative);
/* Adds the duration diff to the date-time base into result (each field
 * normalised, tm_wday and tm_yday set; the month-end rule of XML Schema:
 * 31 January plus one month is the last day of February). Returns 0, or -1
 * when the result lies beyond the years a struct tm holds (result is then
 * left as base). */
int xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);
/* Days of the month (1..12; another value is first brought into range with
 * its year) in the calendar year. */
int maxdays(int year, int month);

ZORV_END_DECLS

#endif
