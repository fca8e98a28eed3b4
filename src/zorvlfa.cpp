// zorvlfa: reads the daemon's PDU logs, pairs every request with its
// response by transaction number and measures the round trips: latency
// statistics per connector, session, direction and split value, a smoothed
// expectation with corrections per hour and per request parameters, and
// the periods of slow responses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <math.h>
#include <pcre2.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "average.h"
#include "log.h"
#include "memory.h"
#include "pdulines.h"
#include "util.h"

namespace {

const char *const source_name = "zorvlfa.cpp";
const char *progname = "zorvlfa";

// Buckets grow by half a power of two. The longest round trip session_update_pdu accepts,
// INT32_MAX microseconds, lands in bucket 62, so 64 are enough without the clamp in bucket_index
// taking effect.
const int NBUCKETS = 64;
const int NHOURS = 24;
// Each level of the median ladder takes five medians of the level below, so level k yields a value
// every 5^(k+1) round trips: 5, 25, 125 and so on, up to 390625 for level 7.
const int NLEVELS = 8;

// ---- output ----------------------------------------------------------------------------

// One line is written per measured round trip; printf's general machinery
// (and its %f path above all) cost more than the analysis itself, so that
// line is put together here and written with one fwrite. Each helper writes
// exactly what the printf conversion named beside it writes.

// %d, %<w>d and %0<w>d
char *put_int(char *p, long v, int width = 0, char pad = ' ')
{
    // Digits are collected here lowest first and copied out backwards. A 64-bit value has at most
    // 20 of them.
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic keeps the most negative long well defined, where -v would
    // overflow.
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int len = n + (v < 0);
    // Blanks go before the sign and zeros after it, as printf does: -5 with width 4 gives "  -5"
    // or "-005". The value is never cut, so width is only a minimum.
    if (pad == ' ')
        for (; len < width; len++)
            *p++ = ' ';
    if (v < 0)
        *p++ = '-';
    if (pad == '0')
        for (; len < width; len++)
            *p++ = '0';
    while (n)
        *p++ = digits[--n];
    return p;
}

// %.0f: the value rounded to an integer in the current (to nearest, ties
// to even) mode, "-" for every negative value including -0; values that
// are not finite or not far inside the exact integers go to printf itself.
// Room for 320 bytes is needed.
char *put_fixed0(char *p, double v)
{
    // Below 1e15 a double holds whole numbers exactly and fits a long, so the cast further down
    // loses nothing. Infinities, NaN and larger values take the slow path, which is what needs the
    // 320 bytes.
    if (!std::isfinite(v) || fabs(v) >= 1e15)
        return p + snprintf(p, 320, "%.0f", v);
    double r = nearbyint(v);
    // The sign comes from v and not from the rounded integer, which has no negative zero: -0.4
    // rounds to 0 and must still print as "-0".
    if (std::signbit(v))
        *p++ = '-';
    return put_int(p, (long)fabs(r));
}

// Copies the text without its terminating zero and returns the new end, so calls can be chained;
// the caller must have the room.
char *put_text(char *p, const char *text)
{
    size_t n = strlen(text);
    memcpy(p, text, n);
    return p + n;
}

// ---- latency buckets ----------------------------------------------------------------

struct buckets_t {
    double expected_floor = 64.0; // the hour's window, in microseconds once reported
    double expected_ceil = 0;
    int buckets[NBUCKETS] = {};
    average_t avg = {0, 0, 0};
};

// Maps a round trip in microseconds to its bucket. 0 to 3 have buckets of their own; above that
// there are two buckets per doubling, each closed at its upper end. For 1000, 2*log2(1000) is
// 19.93, so it goes to bucket 20, whose limit is 1024; 1024 itself also goes there.
int bucket_index(uint32_t v)
{
    if (v < 4)
        return (int)v;
    int i = (int)ceil(2.0 * log2((double)v));
    return std::clamp(i, 0, NBUCKETS - 1);
}

// Upper limit of bucket i, the inverse of bucket_index. Odd buckets have a rounded limit: bucket 5
// ends at 2^2.5 = 5.66, shown as 6, although a value of 6 is counted in bucket 6.
unsigned bucket_limit(int i)
{
    return i < 4 ? (unsigned)i : (unsigned)lround(pow(2.0, i / 2.0));
}

// x: log1p(v), worked out once per round trip by the caller
void buckets_add(buckets_t &b, uint32_t v, double x)
{
    if (v == 0)
        return; // a round trip of 0 is not counted at all
    // Bucket and average must be fed together: reports take the count from the buckets while the
    // slow-hour test uses avg.n, and the two have to agree.
    b.buckets[bucket_index(v)]++;
    average_add(&b.avg, x);
}

int buckets_total(const buckets_t &b)
{
    int n = 0;
    for (int c : b.buckets)
        n += c;
    return n;
}

// Counts and averages are added up, but the window is replaced by that of from. When an hour is
// flushed, from still has the default window, so the window of the history is only meaningful
// after buckets_update_window has run again.
void buckets_merge(buckets_t &into, const buckets_t &from)
{
    for (int i = 0; i < NBUCKETS; i++)
        into.buckets[i] += from.buckets[i];
    average_combine(&into.avg, &from.avg);
    into.expected_floor = from.expected_floor;
    into.expected_ceil = from.expected_ceil;
}

// The window of an hour: the limits of its lowest and highest non-empty
// buckets, in microseconds.
void buckets_update_window(buckets_t &b)
{
    int first = -1, last = -1;
    for (int i = 0; i < NBUCKETS; i++)
        if (b.buckets[i]) {
            if (first < 0)
                first = i;
            last = i;
        }
    // Without any counts the window keeps its earlier values.
    if (first < 0)
        return;
    b.expected_floor = bucket_limit(first);
    b.expected_ceil = bucket_limit(last);
}

// Prints the buckets from the first to the last non-empty one, including empty ones between them.
// Count is per bucket while Ratio is cumulative: counts of 3 and 1 give the ratios 0.75 and 1.00,
// so a percentile can be read off directly.
void buckets_table(const buckets_t &b)
{
    int first = -1, last = -1;
    for (int i = 0; i < NBUCKETS; i++)
        if (b.buckets[i]) {
            if (first < 0)
                first = i;
            last = i;
        }
    printf("   Limit    Count    Ratio\n");
    // Leaving here when nothing was counted also keeps the total below from being a zero divisor.
    if (first < 0)
        return;
    double total = buckets_total(b);
    int cum = 0;
    for (int i = first; i <= last; i++) {
        cum += b.buckets[i];
        printf("%8u  %7d  %02.6lf\n", bucket_limit(i), b.buckets[i], cum / total);
    }
}

// ---- statistics of one direction -------------------------------------------------------

struct statistics_t {
    long last_hour = -1;   // absolute hour of the latest response
    int current_index = -1; // its hour of day
    int n_slow[NHOURS] = {};
    int n_really_slow[NHOURS] = {};
    buckets_t current_bucket;
    buckets_t latency_buckets[NHOURS];
};

// Factor on the upper bound of the history that an hour's mean must exceed to count as slow; set
// by -t. Larger values report fewer hours.
double tolerance = 1.0;

// Closes the running hour: compares it with the history of the same hour of day, then merges it
// into that history and starts an empty bucket. Calling it again without new round trips adds
// nothing, and before the first round trip it does nothing.
void statistics_flush_bucket(statistics_t &s, const char *direction, const std::string &split)
{
    if (s.current_index < 0)
        return;
    int h = s.current_index;
    buckets_t &hist = s.latency_buckets[h];
    buckets_t &cur = s.current_bucket;
    // Both sides need at least 100 samples before they are compared. The test must come before the
    // merge below, or the hour would be part of the history it is measured against.
    if (hist.avg.n > 99 && cur.avg.n > 99 &&
        average_logmean(&cur.avg) > average_right(&hist.avg) * tolerance) {
        // The hour's mean is already above the history's upper bound. If its lower bound has risen
        // above the history's as well, it counts as really slow; an hour is counted in one of the
        // two classes, not in both.
        if (average_left(&cur.avg) > average_left(&hist.avg)) {
            // Incrementing first keeps the divisor from being 0. With 5000 round trips in the
            // history and this the second such hour, the line says "once per 2500".
            s.n_really_slow[h]++;
            printf("%s: Criteria 2, once per %d:", "statistics_flush_bucket",
                   hist.avg.n / s.n_really_slow[h]);
        } else {
            s.n_slow[h]++;
            printf("%s: Criteria 1, once per %d:", "statistics_flush_bucket",
                   hist.avg.n / s.n_slow[h]);
        }
        printf(" hour %02d entries %d with %s traffic for split_value `%s'\n", h, cur.avg.n,
               direction, split.c_str());
    }
    buckets_merge(hist, cur);
    cur = buckets_t{};
}

void statistics_roundtrip(statistics_t &s, long abs_hour, int hour_of_day, uint32_t rt, double x,
                          const char *direction, const std::string &split)
{
    // Any change of the absolute hour closes the bucket, also a step backwards. Nothing closes the
    // last hour by itself, so session_close has to flush it before reporting.
    if (abs_hour != s.last_hour) {
        statistics_flush_bucket(s, direction, split);
        s.last_hour = abs_hour;
        s.current_index = hour_of_day;
    }
    buckets_add(s.current_bucket, rt, x);
}

// Everything of from into into; from is cleared (its current hour stays
// with it, to be flushed where it is collected).
void statistics_move(statistics_t &into, statistics_t &from)
{
    for (int h = 0; h < NHOURS; h++) {
        into.n_slow[h] += from.n_slow[h];
        into.n_really_slow[h] += from.n_really_slow[h];
        // Only counts and averages travel; the windows are not moved, so the receiver has to
        // compute its own before printing them.
        for (int i = 0; i < NBUCKETS; i++)
            into.latency_buckets[h].buckets[i] += from.latency_buckets[h].buckets[i];
        average_combine(&into.latency_buckets[h].avg, &from.latency_buckets[h].avg);
        from.latency_buckets[h] = buckets_t{};
        from.n_slow[h] = from.n_really_slow[h] = 0;
    }
}

// The hours together: counts, slow hours and the combined average.
struct Totals {
    int n = 0, slow = 0, really_slow = 0;
    buckets_t all;
};

// Adds up the flushed hours only. Round trips still in current_bucket are left out, so a caller
// that wants them must call statistics_flush_bucket first.
Totals statistics_totals(statistics_t &s)
{
    Totals t;
    for (int h = 0; h < NHOURS; h++) {
        buckets_t &b = s.latency_buckets[h];
        for (int i = 0; i < NBUCKETS; i++)
            t.all.buckets[i] += b.buckets[i];
        average_combine(&t.all.avg, &b.avg);
        t.slow += s.n_slow[h];
        t.really_slow += s.n_really_slow[h];
    }
    t.n = buckets_total(t.all);
    return t;
}

void statistics_report_throughput(statistics_t &s, const char *direction, bool tables)
{
    for (int h = 0; h < NHOURS; h++)
        if (s.latency_buckets[h].avg.n > 0)
            buckets_update_window(s.latency_buckets[h]);
    Totals t = statistics_totals(s);
    // Avoids a division by zero when nothing was counted. The ratios printed below are slow hours
    // per round trip: 2 slow hours among 10000 round trips print as 0.000200.
    double n = t.n > 0 ? t.n : 1;
    printf("%s: For all hours, a total of %d %s roundtrips, slow %.6f really slow %.6f left %.0f "
           "mean %.0f right %.0f\n",
           "statistics_report_throughput", t.n, direction, t.slow / n, t.really_slow / n,
           average_left(&t.all.avg), average_logmean(&t.all.avg), average_right(&t.all.avg));
    if (tables)
        buckets_table(t.all);
}

// The end totals of one direction of a connector.
void statistics_report_connector(statistics_t &s, const char *direction, const std::string &name)
{
    for (int h = 0; h < NHOURS; h++) {
        buckets_t &b = s.latency_buckets[h];
        if (b.avg.n == 0)
            continue;
        // Has to be done here because statistics_move does not bring the windows along from the
        // sessions.
        buckets_update_window(b);
        printf("Roundtrip count for hour %02d: %d\n", h, buckets_total(b));
        buckets_table(b);
        if (b.expected_ceil > 0)
            printf("Latency window between %d and %d at hour %02d\n", (int)b.expected_floor,
                   (int)b.expected_ceil, h);
    }
    Totals t = statistics_totals(s);
    double n = t.n > 0 ? t.n : 1;
    printf("%s: Total %s roundtrips on connector %s: %d, slow %.6f really slow %.6f left %.0f "
           "mean %.0f right %.0f\n",
           "report_connector", direction, name.c_str(), t.n, t.slow / n, t.really_slow / n,
           average_left(&t.all.avg), average_logmean(&t.all.avg), average_right(&t.all.avg));
}

// ---- keyed statistics --------------------------------------------------------------------

struct keyed_stats_t {
    statistics_t stats_outgoing;
    statistics_t stats_incoming;
};
// by split value, sorted
using keyed_list_t = std::map<std::string, keyed_stats_t>;

// Empties the hour histories of from into into, creating missing split values there. The entries
// themselves stay in from, since each may still hold an unflushed hour that a live session goes on
// filling.
void keyed_move(keyed_list_t &into, keyed_list_t &from)
{
    for (auto &[value, k] : from) {
        keyed_stats_t &t = into[value];
        statistics_move(t.stats_outgoing, k.stats_outgoing);
        statistics_move(t.stats_incoming, k.stats_incoming);
    }
}

// ---- median ladder and smoothed expectation ---------------------------------------------------

struct median_t {
    bool filled = false;
    int next_ix = 0;
    double current = 0; // median of the last five values
    double values[5] = {};
    double values2[5] = {}; // the five sorted
};

// Adds v; true (and the median in *median) each time five new values have
// arrived.
bool median_add(median_t &m, double v, double *median)
{
    // The five slots are a ring: after the fifth value next_ix is 0 again and the next round
    // overwrites them. For 9, 1, 5, 3, 7 the sorted copy is 1, 3, 5, 7, 9 and the median 5. Until
    // the round is complete *median is not written, so callers must check the result.
    m.values[m.next_ix] = v;
    m.next_ix = (m.next_ix + 1) % 5;
    if (m.next_ix != 0)
        return false;
    // Stays true from the first full round on, so values holds five real entries from then on,
    // even in the middle of a later round.
    m.filled = true;
    std::copy(m.values, m.values + 5, m.values2);
    std::sort(m.values2, m.values2 + 5);
    m.current = m.values2[2];
    *median = m.current;
    return true;
}

// Model of the expected log1p round trip for one direction: a base level plus four additive
// corrections, one from each row of factors, selected by hour, data_coding, esm_class and
// registered_delivery.
struct smooth_t {
    double alpha = 0;
    double alpha_target = 0;
    double expected = -1; // base level in the log domain; -1: none yet
    double variance = 1;
    double stddev = 1;
    double factors[4][256] = {};
    median_t median[NLEVELS];
    // the factors ever changed: the others are 0 and never significant
    bool touched[4][256] = {};
    // These pointers lead into this object's own factors. A copied or moved smooth_t would still
    // point at the old one, so sessions and connectors, which contain them, are kept behind
    // unique_ptr and stay where they were created.
    std::vector<double *> used;
};

void smooth_init(smooth_t &s, double alpha)
{
    // The cap keeps at least a tenth of the weight on the old level.
    s.alpha = std::min(alpha, 0.9);
    s.alpha_target = s.alpha;
}

// Parameter values come from the log and may be any non-negative int; those above 255 share the
// last factor instead of indexing past the row.
int clamp_byte(int v)
{
    return std::clamp(v, 0, 255);
}

// x = log1p of the round trip; the selected factors by hour, data_coding,
// esm_class and registered_delivery.
void smooth_update(smooth_t &s, double x, int hour, int dc, int esm, int rd, bool ladder)
{
    // The first value only sets the base level; factors, variance and medians start with the
    // second.
    if (s.expected < 0) {
        s.expected = x;
        return;
    }
    int ix[4] = {clamp_byte(hour), clamp_byte(dc), clamp_byte(esm), clamp_byte(rd)};
    double d = 0;
    for (int k = 0; k < 4; k++)
        d += s.factors[k][ix[k]];
    // The round trip with the known corrections taken out, which is what the base level is
    // smoothed from. With alpha 0.01, a base of 7, no corrections yet and x = 8, e becomes 7.01.
    double diff = x - d;
    double old = s.expected;
    double e = s.alpha * diff + (1 - s.alpha) * old;
    for (int k = 0; k < 4; k++) {
        double &f = s.factors[k][ix[k]];
        // Moves each factor a tenth of the way to what the base and the other three leave
        // unexplained. d keeps the old sum throughout the loop, so the result does not depend on
        // the order of the rows. In the example above each factor becomes 0.1 * (8 - 7.01) =
        // 0.099.
        f = 0.1 * (x - (d - f + e)) + 0.9 * f;
        if (!s.touched[k][ix[k]]) {
            s.touched[k][ix[k]] = true;
            s.used.push_back(&f);
        }
    }
    // Running variance: multiplying the distances to the new and to the old level is the usual
    // incremental form. It needs old, since s.expected is replaced below.
    s.variance = s.alpha * (diff - e) * (diff - old) + (1 - s.alpha) * s.variance;
    s.stddev = s.variance > 0 ? sqrt(s.variance) : 0;
    // normalisation: the mean of the significant factors moves into the base
    int nsig = 0;
    double sum = 0;
    for (double *f : s.used)
        if (fabs(*f) > s.alpha / 10) {
            nsig++;
            sum += *f;
        }
    // Five significant factors in four rows mean that at least one row has two of them, so there
    // is something to compare within a row.
    if (nsig >= 5) {
        double mean = sum / nsig;
        for (double *f : s.used)
            if (fabs(*f) > s.alpha / 10)
                *f -= mean;
        // A prediction adds one factor from each of the four rows. Taking the mean off each factor
        // lowers that sum by four means when all four are significant, and the base is raised by
        // the same amount.
        s.expected = 4 * mean + e;
    } else {
        s.expected = e;
    }
    if (!ladder)
        return;
    // Back from the log domain to microseconds, with the corrections as they were before this
    // update removed, so the medians compare round trips of different hours and parameters.
    double value = expm1(diff);
    int top = -1;
    for (int k = 0; k < NLEVELS; k++) {
        top = k;
        double med;
        // A level that has not completed its five values passes nothing on, so the climb ends
        // there; otherwise its median becomes the input of the next level.
        if (!median_add(s.median[k], value, &med))
            break;
        value = med;
        if (k == NLEVELS - 1)
            break;
    }
    // Level 3 is only reached when level 2 has just completed, so this line appears once per 125
    // values. Levels that have not completed yet are shown as 0.
    if (top >= 3)
        printf("%s: medians: %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f\n", "smooth_update",
               s.median[0].current, s.median[1].current, s.median[2].current, s.median[3].current,
               s.median[4].current, s.median[5].current, s.median[6].current);
}

// Tells whether the long-term medians agree: within each level and across all levels looked at,
// the largest value may be at most twice the smallest. Levels 0 and 1 are left out as too
// short-lived. Without a filled level from 2 up, the answer is yes.
bool smooth_stable(const smooth_t &s)
{
    double largest = 0, smallest = 0;
    int levels = 0;
    for (int k = 2; k < NLEVELS && s.median[k].filled; k++) {
        const double *v = s.median[k].values;
        double lo = *std::min_element(v, v + 5), hi = *std::max_element(v, v + 5);
        if (hi > 2 * lo)
            return false;
        if (levels == 0 || hi > largest)
            largest = hi;
        if (levels == 0 || lo < smallest)
            smallest = lo;
        levels++;
    }
    if (levels == 0)
        return true;
    // Each level can pass its own test and the whole still fail: 400 to 700 on one level and 500
    // to 900 on the next give 900 / 400 = 2.25. A smallest value of 0 or less must not be divided
    // by.
    double quota = smallest > 0 ? largest / smallest : (largest > 0 ? INFINITY : 1);
    printf("%s: quota %.2f\n", "smooth_stable", quota);
    return quota <= 2;
}

// The numbers are in the log domain, so a correction adds to the logarithm and multiplies the
// time: 0.69 means roughly twice the base, -0.69 roughly half. Without a base level there is
// nothing to print.
void smooth_report(const smooth_t &s, const char *what)
{
    if (s.expected < 0)
        return;
    printf("%s: adjustments for %s traffic, with base level %.2f\n", "smooth_report", what,
           s.expected);
    for (int h = 0; h < NHOURS; h++)
        printf("hour %2d: %.2f\n", h, s.factors[0][h]);
    const char *names[] = {nullptr, "data_coding", "esm_class", "registered_delivery"};
    for (int k = 1; k < 4; k++)
        for (int i = 0; i < 256; i++)
            if (fabs(s.factors[k][i]) > 0.001)
                printf("%s %3d: %.2f\n", names[k], i, s.factors[k][i]);
}

// ---- PDUs, sessions, connectors ---------------------------------------------------------------

enum pdutype_t { CONNECT_OUT = 1, CONNECT_IN = 2, DISCONNECT = 3, READ_OP = 4, WRITE_OP = 5 };

// One parsed log line. A trn of -1 means that the line had none, and session_add_pdu then ignores
// it. split_value stays empty when no split key is set or the line lacks it, and the empty string
// is then the key for the statistics.
struct pdu_t {
    pdutype_t pdutype = CONNECT_OUT;
    struct tm tm = {};
    int64_t usecs = 0; // the time stamp in microseconds
    int data_coding = 0, esm_class = 0, registered_delivery = 0;
    bool isreply = false;
    int trn = -1;
    int status = 0;
    std::string opname;
    std::string split_value;
    bool has_filter_value = false;
    std::string filter_value;
};

// State of one connection instance of a connector. The two-element arrays are indexed by OUTGOING
// and INCOMING. The two maps hold requests still waiting for a response, by transaction number,
// and are named the other way round: an OUTGOING round trip takes its request from
// unmatched_pdus_incoming.
struct session_t {
    int last_summary_at = 0; // day of month of the last summary; 0: none yet
    std::string connector;
    int instance = 0;
    bool notified_slow[2] = {false, false};
    keyed_list_t stats;
    smooth_t smooth[2];
    std::unordered_map<int, pdu_t> unmatched_pdus_outgoing; // requests read
    std::unordered_map<int, pdu_t> unmatched_pdus_incoming; // requests written
};

// Owns its sessions. stats receives what sessions hand over at a change of day and when they
// close, so it is complete only after the last session_close; smooth runs on across all sessions.
struct lfa_connector_t {
    keyed_list_t stats;
    std::string name;
    std::map<int, std::unique_ptr<session_t>> sessions;
    smooth_t smooth[2];
};

const char *const direction_names[2] = {"outgoing", "incoming"};
enum { OUTGOING = 0, INCOMING = 1 };

// Options and results of the whole run. connectors owns the objects and byname only points to
// them; connectors are never removed, so these pointers stay valid until the end.
struct zorv_t {
    std::string split_key;
    std::string filter_key;
    std::string filter_value;
    std::vector<std::unique_ptr<lfa_connector_t>> connectors; // in order of creation
    std::map<std::string, lfa_connector_t *, std::less<>> byname;
    keyed_list_t stats;
} lfa;

lfa_connector_t *find_connector(const char *name, size_t len)
{
    // lines of one connector mostly follow each other
    static lfa_connector_t *last = nullptr;
    // Keeping the pointer across calls relies on connectors never being removed or moved.
    if (last && last->name.size() == len && memcmp(last->name.data(), name, len) == 0)
        return last;
    // std::less<> allows the search with a string_view, so a known connector needs no temporary
    // string.
    auto it = lfa.byname.find(std::string_view(name, len));
    if (it != lfa.byname.end())
        return last = it->second;
    auto c = std::make_unique<lfa_connector_t>();
    c->name.assign(name, len);
    // A hundred times slower than the 0.01 of a session: the connector's level follows the long
    // run, a session's follows recent traffic.
    smooth_init(c->smooth[0], 0.0001);
    smooth_init(c->smooth[1], 0.0001);
    // Taken before the unique_ptr is moved into the vector; the object itself does not move, so p
    // stays good for the map.
    lfa_connector_t *p = c.get();
    lfa.connectors.push_back(std::move(c));
    lfa.byname.emplace(p->name, p);
    return last = p;
}

session_t *find_session(lfa_connector_t *c, int instance)
{
    // operator[] makes an empty slot for an unknown instance, which is filled at once, so no null
    // session remains in the map.
    auto &s = c->sessions[instance];
    if (!s) {
        s = std::make_unique<session_t>();
        s->connector = c->name;
        s->instance = instance;
        smooth_init(s->smooth[0], 0.01);
        smooth_init(s->smooth[1], 0.01);
    }
    return s.get();
}

// Ends an instance: flushes the running hours, reports, hands the statistics to the connector and
// destroys the session along with its unanswered requests. An unknown instance is ignored.
// Pointers to the session are invalid afterwards.
void session_close(lfa_connector_t *c, int instance)
{
    auto it = c->sessions.find(instance);
    if (it == c->sessions.end())
        return;
    session_t *s = it->second.get();
    printf("%s: connector %s instance %d\n", "session_close", s->connector.c_str(), s->instance);
    for (auto &[value, k] : s->stats) {
        if (s->stats.size() > 1)
            printf("%s: key value `%s'\n", "session_close", value.c_str());
        // The flush must come first, since the report counts only flushed hours and keyed_move
        // below leaves the running hour behind, to be lost with the session.
        statistics_flush_bucket(k.stats_incoming, "incoming", value);
        statistics_report_throughput(k.stats_incoming, "incoming", true);
        statistics_flush_bucket(k.stats_outgoing, "outgoing", value);
        statistics_report_throughput(k.stats_outgoing, "outgoing", true);
    }
    smooth_report(s->smooth[OUTGOING], "outgoing");
    smooth_report(s->smooth[INCOMING], "incoming");
    // Has to come before the erase, which destroys s and its statistics.
    keyed_move(c->stats, s->stats);
    printf("%s: connector `%s' clears instance %d\n", "session_close", c->name.c_str(), instance);
    c->sessions.erase(it);
}

void print_time(const struct tm &tm)
{
    printf("%4d-%02d-%02d_%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
}

// Measures one matched pair: updates the smoothed expectations, writes the round trip line,
// watches for slow periods, closes the day when it changes and finally counts the round trip in
// the hourly statistics. dir is OUTGOING or INCOMING.
void session_update_pdu(lfa_connector_t *c, session_t *s, const pdu_t &req, const pdu_t &resp,
                        int dir)
{
    int64_t rt64 = resp.usecs - req.usecs;
    // a round trip that does not fit 32 bits (about 35 minutes), or runs
    // backwards, is no measurement
    if (rt64 < 0 || rt64 > INT32_MAX)
        return;
    uint32_t rt = (uint32_t)rt64;
    // A bind starts the dialogue anew, so requests left waiting under old transaction numbers must
    // not be paired with later responses. The bind's own round trip is still measured, as the
    // caller holds its request outside the maps.
    if (resp.opname.rfind("BIND", 0) == 0) {
        s->unmatched_pdus_outgoing.clear();
        s->unmatched_pdus_incoming.clear();
    }
    double x = log1p((double)rt);
    // The hour is that of the response, the other parameters are those of the request, which is
    // where they are looked up for the factors.
    smooth_update(s->smooth[dir], x, resp.tm.tm_hour, req.data_coding, req.esm_class,
                  req.registered_delivery, true);
    // Without the ladder: the medians of a connector stay empty, and only sessions print them and
    // detect slow periods.
    smooth_update(c->smooth[dir], x, resp.tm.tm_hour, req.data_coding, req.esm_class,
                  req.registered_delivery, false);
    const median_t *m = s->smooth[dir].median;
    // "%s: at %4d-%02d-%02d_%02d:%02d:%02d trn %d x_n %d medians %.0f %.0f %.0f %.0f %.0f %.0f\n"
    char out[6 * 330 + 200];
    char *o = put_text(out, "session_update_pdu: at ");
    o = put_int(o, resp.tm.tm_year + 1900L, 4, ' ');
    *o++ = '-';
    o = put_int(o, resp.tm.tm_mon + 1L, 2, '0');
    *o++ = '-';
    o = put_int(o, resp.tm.tm_mday, 2, '0');
    *o++ = '_';
    o = put_int(o, resp.tm.tm_hour, 2, '0');
    *o++ = ':';
    o = put_int(o, resp.tm.tm_min, 2, '0');
    *o++ = ':';
    o = put_int(o, resp.tm.tm_sec, 2, '0');
    o = put_text(o, " trn ");
    o = put_int(o, resp.trn);
    o = put_text(o, " x_n ");
    o = put_int(o, (int)rt);
    o = put_text(o, " medians");
    for (int k = 0; k < 6; k++) {
        *o++ = ' ';
        o = put_fixed0(o, m[k].current);
    }
    *o++ = '\n';
    fwrite(out, 1, (size_t)(o - out), stdout);
    // m[3] is renewed every 625 round trips and m[5] every 15625, so recent traffic is held
    // against a much longer past and no alarm is possible before m[5] has its first value. The
    // notice ends only once m[3] has dropped below m[5], not at twice its value: with m[5] at 1000
    // it starts above 2000 and ends below 1000, so it does not flicker.
    if (!s->notified_slow[dir] && m[5].current > 0 && m[3].current > 2 * m[5].current) {
        printf("%s: slow %s at ", "session_update_pdu", direction_names[dir]);
        print_time(resp.tm);
        printf(" with median quota %.2f\n", m[3].current / m[5].current);
        s->notified_slow[dir] = true;
    } else if (s->notified_slow[dir] && m[5].current > m[3].current) {
        printf("%s: slow no more - ok at ", "session_update_pdu");
        print_time(resp.tm);
        printf(", stable says %s\n", smooth_stable(s->smooth[dir]) ? "yes" : "no");
        s->notified_slow[dir] = false;
    }
    const std::string &split = req.split_value;
    // A new day of month in the response triggers the summary. The first response of a session
    // only records its day, as there is nothing to sum up yet.
    if (s->last_summary_at != resp.tm.tm_mday) {
        if (s->last_summary_at != 0) {
            printf("%s: stats before %4d-%02d-%02d\n", "session_update_pdu", resp.tm.tm_year + 1900,
                   resp.tm.tm_mon + 1, resp.tm.tm_mday);
            for (auto &[value, k] : s->stats) {
                statistics_report_throughput(k.stats_outgoing, "outgoing", false);
                statistics_report_throughput(k.stats_incoming, "incoming", false);
            }
            // The entries keep their unflushed hour, which the next change of hour still finds and
            // merges.
            keyed_move(c->stats, s->stats);
        }
        s->last_summary_at = resp.tm.tm_mday;
    }
    keyed_stats_t &k = s->stats[split];
    statistics_t &st = dir == OUTGOING ? k.stats_outgoing : k.stats_incoming;
    // Hours since the epoch tell the same hour of two days apart: 14h today and 14h tomorrow
    // differ by 24 here, though both use slot 14 of the history.
    long abs_hour = (long)(resp.usecs / 1000000 / 3600);
    statistics_roundtrip(st, abs_hour, resp.tm.tm_hour, rt, x, direction_names[dir], split);
}

// Takes one parsed PDU: a request is stored until its response comes, a response is paired and
// measured. After a DISCONNECT s no longer exists, so the caller must not use it after this call.
void session_add_pdu(lfa_connector_t *c, session_t *s, pdu_t &&p)
{
    switch (p.pdutype) {
    case CONNECT_OUT:
    case CONNECT_IN:
        return;
    case DISCONNECT:
        session_close(c, s->instance);
        return;
    default:
        break;
    }
    if (p.trn < 0)
        return;
    bool read = p.pdutype == READ_OP;
    if (!p.isreply) {
        auto &list = read ? s->unmatched_pdus_outgoing : s->unmatched_pdus_incoming;
        int trn = p.trn;
        // A request that reuses a transaction number still waiting replaces the older one, which
        // then counts as never answered.
        list[trn] = std::move(p);
        return;
    }
    // a response read answers a request written (outgoing), a response
    // written one read (incoming)
    auto &list = read ? s->unmatched_pdus_incoming : s->unmatched_pdus_outgoing;
    auto it = list.find(p.trn);
    // Responses without a stored request are dropped, for example when the log begins between the
    // two or the filter left the request out.
    if (it == list.end())
        return;
    // The request is taken out of the map before it is measured, because session_update_pdu may
    // clear both maps.
    pdu_t req = std::move(it->second);
    list.erase(it);
    session_update_pdu(c, s, req, p, read ? OUTGOING : INCOMING);
}

// ---- reading ------------------------------------------------------------------------------

pdulines_regex_t line_pattern;

pcre2_code *compiled(pdulines_regex_t &p, const char *text)
{
    int err = 0;
    size_t pos = 0;
    pcre2_code *code = pdulines_regex_compiled(&p, text, &err, &pos);
    if (err)
        xlog(XLOG_ERROR, "%s: regexp errorpos %ld: `%s'\n", "compile", (long)pos, text);
    return code;
}

bool gset(const PCRE2_SIZE *ov, int rc, int g)
{
    // rc is one more than the highest group that took part in the match. A lower group can still
    // be unset when it belongs to an alternative that was not taken, hence the second test.
    return g < rc && ov[2 * g] != PCRE2_UNSET;
}

// decimal digits at the start of text; def when there are none
int digits(const char *p, size_t len, int def)
{
    if (len == 0 || *p < '0' || *p > '9')
        return def;
    long v = 0;
    // Stops at the first other character and holds at INT32_MAX instead of overflowing: "12x"
    // gives 12. The text is not zero-terminated, so len sets the end.
    for (size_t i = 0; i < len && p[i] >= '0' && p[i] <= '9'; i++)
        v = std::min(v * 10 + (p[i] - '0'), (long)INT32_MAX);
    return (int)v;
}

bool same(const char *k, size_t kl, std::string_view name)
{
    return name.size() == kl && memcmp(name.data(), k, kl) == 0;
}

// The pairs found as repeated searches of PDULINES_PAIR_PATTERN would find
// them (pdulines_next_pair), without a regex call per pair.
void parse_params(const char *text, size_t len, pdu_t &p)
{
    size_t offset = 0;
    const char *k, *v;
    size_t kl, vl;
    // When a key occurs twice in a line, the later value stands.
    while (pdulines_next_pair(text, len, &offset, &k, &kl, &v, &vl)) {
        if (same(k, kl, "trn"))
            p.trn = digits(v, vl, -1);
        else if (same(k, kl, "status"))
            p.status = digits(v, vl, 0);
        else if (same(k, kl, "ESMCLASS"))
            p.esm_class = digits(v, vl, 0);
        else if (same(k, kl, "DATACODING"))
            p.data_coding = digits(v, vl, 0);
        else if (same(k, kl, "REGISTEREDDELIVERY"))
            p.registered_delivery = digits(v, vl, 0);
        else if (!lfa.filter_key.empty() && same(k, kl, lfa.filter_key)) {
            // Kept apart from the value itself, so that a key with an empty value differs from a
            // missing key.
            p.has_filter_value = true;
            p.filter_value.assign(v, vl);
        } else if (!lfa.split_key.empty() && same(k, kl, lfa.split_key))
            p.split_value.assign(v, vl);
    }
}

// The time stamp the line pattern found: "YYYY-MM-DD hh:mm:ss" (digits
// only, the pattern makes sure), any one character, six digits. Read as
// "%04d-%02d-%02d %02d:%02d:%02d.%d" reads it: the time stays 0 unless that
// character is "."; local time. Consecutive lines mostly fall in the same
// second, whose mktime is kept rather than asked again per line.
void parse_stamp(const char *t, pdu_t &p)
{
    if (t[19] != '.')
        return;
    // Reads n digits at a fixed position without checking them; the line pattern guarantees that
    // they are digits.
    auto num = [t](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; i++)
            v = v * 10 + (t[at + i] - '0');
        return v;
    };
    p.tm.tm_year = num(0, 4) - 1900;
    p.tm.tm_mon = num(5, 2) - 1;
    p.tm.tm_mday = num(8, 2);
    p.tm.tm_hour = num(11, 2);
    p.tm.tm_min = num(14, 2);
    p.tm.tm_sec = num(17, 2);
    // Lets mktime find out whether daylight saving time applies at that local time.
    p.tm.tm_isdst = -1;
    static char last_second[19];
    static time_t last_time;
    static bool have_last = false;
    if (!have_last || memcmp(last_second, t, sizeof last_second) != 0) {
        // mktime normalises the structure it is given, so it gets a copy and p.tm keeps the fields
        // as logged.
        struct tm tmp = p.tm;
        last_time = mktime(&tmp);
        memcpy(last_second, t, sizeof last_second);
        have_last = true;
    }
    p.usecs = (int64_t)last_time * 1000000 + num(20, 6);
}

// Turns one log line into a PDU and passes it on. Lines that do not match, name no known event,
// are link checks or fail the filter end here; connector and session are created before these
// later checks.
void process_line(char *line, size_t len)
{
    int rc = pdulines_regex_match(&line_pattern, line, len, 0);
    // Fewer than four means that time stamp, connector and instance, groups 1 to 3, were not all
    // found.
    if (rc < 4)
        return;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(line_pattern.md);
    pdu_t p;
    parse_stamp(line + ov[2], p);
    lfa_connector_t *c = find_connector(line + ov[4], ov[5] - ov[4]);
    int instance = digits(line + ov[6], ov[7] - ov[6], 0);
    session_t *s = find_session(c, instance);
    if (gset(ov, rc, 4))
        p.pdutype = CONNECT_OUT;
    else if (gset(ov, rc, 6))
        p.pdutype = CONNECT_IN;
    else if (gset(ov, rc, 9))
        p.pdutype = DISCONNECT;
    else if (gset(ov, rc, 10))
        p.pdutype = line[ov[20]] == 'W' ? WRITE_OP : READ_OP;
    else
        return;
    if (gset(ov, rc, 12)) {
        p.opname.assign(line + ov[24], ov[25] - ov[24]);
        // Link checks are left out in both forms, since the prefix also fits the response's name.
        if (p.opname.rfind("ENQUIRE_LINK", 0) == 0)
            return;
        p.isreply = p.opname.find("_RESP") != std::string::npos;
        // The key "op" splits by operation name instead of by a parameter. The statistics use the
        // split value of the request, so a round trip is filed under the request's name.
        if (lfa.split_key == "op")
            p.split_value = p.opname;
    }
    if (gset(ov, rc, 13)) {
        parse_params(line + ov[26], ov[27] - ov[26], p);
        // Only requests are tested. A response to a request dropped here has no stored partner and
        // is dropped in session_add_pdu.
        if (!p.isreply && p.has_filter_value && p.filter_value != lfa.filter_value)
            return;
    }
    session_add_pdu(c, s, std::move(p));
}

// Feeds one file line by line into the shared state. Waiting requests and running hours carry over
// to the next file, so a response may stand in a later file than its request; this is why the
// order of the files matters.
void process_file(const std::string &name)
{
    printf("%s: %s\n", "process_file", name.c_str());
    if (!compiled(line_pattern, PDULINES_PATTERN))
        return;
    linereader_t *r = linereader_open(name.c_str());
    if (!r)
        return;
    char *line;
    size_t len;
    while (linereader_next(r, &line, &len))
        process_line(line, len);
    linereader_close(r);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct InputFile {
    std::string path;
    std::string base; // the name whose time orders it
};

// Collects the PDU logs in dir, which must end with a slash because names are appended directly.
// If it cannot be opened, a message is printed and out stays as it was.
void scan(const std::string &dir, std::vector<InputFile> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        printf("%s:%s: can not open directory `%s'\n", source_name, "scan", dir.c_str());
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // Accepts "pdu." plus a name without a further dot. Numbered copies such as "pdu.a.1" are
        // skipped here and picked up by the loop below.
        if (strlen(n) > 4 && strncmp(n, "pdu.", 4) == 0 && !strchr(n + 4, '.'))
            names.emplace_back(n);
    }
    closedir(d);
    // readdir returns names in no fixed order; sorting them gives files with equal times a
    // repeatable order.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string base = dir + n;
        // Copies go in from 9 down to 1 and the plain file last. They all carry the same base,
        // hence the same sort time, so sort_by_mtime keeps this order. Missing numbers are
        // skipped.
        for (int i = 9; i >= 1; i--) {
            std::string copy = base + "." + std::to_string(i);
            if (exists(copy))
                out.push_back({copy, base});
        }
        out.push_back({base, base});
    }
}

// Oldest base name first; a file that cannot be examined sorts as equal
// (an insertion sort, which keeps the order of equal ones).
void sort_by_mtime(std::vector<InputFile> &files)
{
    std::vector<std::pair<bool, struct timespec>> t;
    for (const auto &f : files) {
        struct stat st;
        bool ok = stat(f.base.c_str(), &st) == 0;
        t.emplace_back(ok, ok ? st.st_mtim : timespec{0, 0});
    }
    auto later = [](const timespec &a, const timespec &b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
    };
    for (size_t i = 1; i < files.size(); i++)
        for (size_t j = i; j > 0; j--) {
            // "Equal" is not transitive here, which std::sort would require: with times 30,
            // unknown and 10, neither neighbour pair is swapped and 10 stays last.
            if (!(t[j - 1].first && t[j].first && later(t[j - 1].second, t[j].second)))
                break;
            std::swap(files[j - 1], files[j]);
            // The times must move along with their files, or later comparisons would look at the
            // wrong ones.
            std::swap(t[j - 1], t[j]);
        }
}

// Runs after the last file. All sessions are closed first, which completes the connectors'
// statistics; these are then reported and added to the overall ones.
void finish()
{
    printf("%s: closing sessions on %d connectors\n", "main", (int)lfa.connectors.size());
    for (auto &c : lfa.connectors) {
        // session_close erases from c->sessions, so the instance numbers are copied first rather
        // than erasing under the running iteration.
        std::vector<int> instances;
        for (auto &[i, s] : c->sessions)
            instances.push_back(i);
        for (int i : instances)
            session_close(c.get(), i);
        smooth_report(c->smooth[OUTGOING], "total outgoing");
        smooth_report(c->smooth[INCOMING], "total incoming");
    }
    for (auto &c : lfa.connectors) {
        printf("%s: Total stats for connector `%s'\n", "main", c->name.c_str());
        for (auto &[value, k] : c->stats) {
            if (!value.empty())
                printf("%s: key value `%s'\n", "main", value.c_str());
            statistics_report_connector(k.stats_outgoing, "outgoing", c->name);
            statistics_report_connector(k.stats_incoming, "incoming", c->name);
        }
        keyed_move(lfa.stats, c->stats);
    }
}

} // namespace

#ifndef ZORVLFA_NO_MAIN
// Reads the options, gathers the input files, processes them in order of time and reports at the
// end. Files come from -c names and from plain arguments; the log directory is scanned only when
// neither gives any.
int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // Static because stdout goes on using the buffer until the program has exited, after main's
    // locals are gone.
    static char outbuf[1 << 20];
    setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
    progname = argv[0];
    char *base = zorvdir_init();
    std::vector<std::string> connectors;
    // Silences getopt's own messages; the default case below prints its own.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "c:e:k:s:t:")) != -1) {
        switch (c) {
        case 'c':
            connectors.emplace_back(optarg);
            printf("%s: will examine connector `%s'\n", progname, optarg);
            break;
        case 'k': {
            // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c". Without one
            // the option is ignored after the message and no filter is set.
            const char *eq = strchr(optarg, '=');
            if (!eq) {
                printf("%s: the -k parameter must be 'key=value'\n", progname);
                break;
            }
            lfa.filter_key.assign(optarg, (size_t)(eq - optarg));
            lfa.filter_value = eq + 1;
            printf("%s: will only examine entries where key `%s' is `%s'\n", progname,
                   lfa.filter_key.c_str(), lfa.filter_value.c_str());
            break;
        }
        case 's':
            lfa.split_key = optarg;
            printf("%s: will split on key `%s'\n", progname, optarg);
            break;
        case 't':
            tolerance = atof(optarg);
            printf("%s: will use tolerance %.2f\n", progname, tolerance);
            break;
        case 'e':
        default:
            // stdout is fully buffered, so it is written out first to keep this message in its
            // place among the others.
            fflush(stdout);
            fprintf(stderr, "%s: unknown option key `%c'\n", progname, c == 'e' ? 'e' : optopt);
            break;
        }
    }
    char *logdir = pdulines_logdir(base);
    std::string dir = std::string(logdir) + "/";
    std::vector<InputFile> files;
    for (const auto &name : connectors) {
        std::string path = dir + "pdu." + name;
        files.push_back({path, path});
        // Copies are taken up to the first missing number.
        for (int i = 1; exists(path + "." + std::to_string(i)); i++)
            files.push_back({path + "." + std::to_string(i), path});
    }
    // Plain arguments are used as paths just as given, without the log directory in front.
    for (int i = optind; i < argc; i++)
        files.push_back({argv[i], argv[i]});
    if (files.empty())
        scan(dir, files);
    sort_by_mtime(files);
    for (const auto &f : files)
        process_file(f.path);
    finish();
    pdulines_regex_free(&line_pattern);
    zorv_free(logdir);
    zorv_free(base);
    fflush(stdout);
    return 0;
}
#endif
