// Timing helpers for the benchmarks: each measurement runs a body long
// enough to be stable and reports operations per second, and results are
// printed as a ratio against a baseline measured in the same run.
#pragma once
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zorvbench {

// Runs body(iterations) with growing iteration counts until one run takes
// at least min_seconds; returns operations per second of that run.
inline double ops_per_second(const std::function<void(long)> &body, double min_seconds = 0.3)
{
    long n = 1000;
    for (;;) {
        auto t0 = std::chrono::steady_clock::now();
        body(n);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s >= min_seconds)
            return (double)n / s;
        n = s > 0.001 ? (long)((double)n * min_seconds / s * 1.2) + 1 : n * 10;
    }
}

// As ops_per_second, for a body that times the part of its run that counts
// itself (without its set-up and tear-down) and returns those seconds.
inline double ops_per_second_timed(const std::function<double(long)> &body,
                                   double min_seconds = 0.3)
{
    long n = 1000;
    for (;;) {
        double s = body(n);
        if (s >= min_seconds)
            return (double)n / s;
        n = s > 0.001 ? (long)((double)n * min_seconds / s * 1.2) + 1 : n * 10;
    }
}

inline double best_of_timed(int reps, const std::function<double(long)> &body)
{
    double best = 0;
    for (int i = 0; i < reps; i++) {
        double r = ops_per_second_timed(body);
        if (r > best)
            best = r;
    }
    return best;
}

// Best of a few repetitions, to damp noise from other processes.
inline double best_of(int reps, const std::function<void(long)> &body)
{
    double best = 0;
    for (int i = 0; i < reps; i++) {
        double r = ops_per_second(body);
        if (r > best)
            best = r;
    }
    return best;
}

// The machine's one-minute load average as the kernel reports it (-1 when
// it cannot be read): a figure means little without the load it ran under.
inline double load_average()
{
    double load = -1;
    if (FILE *f = fopen("/proc/loadavg", "re")) {
        if (fscanf(f, "%lf", &load) != 1)
            load = -1;
        fclose(f);
    }
    return load;
}

// The machine-readable twin of a human result line, which scripts/bench
// collects into its table: "@result", then program, measurement, our
// figure, its unit, the baseline's name, its figure, the ratio and the
// load, separated by tabs.
inline void result_line(const std::string &what, double ours, const char *unit,
                        const std::string &basename, double baseline)
{
    printf("@result\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%.4f\t%.2f\n", program_invocation_short_name,
           what.c_str(), ours, unit, basename.c_str(), baseline, baseline > 0 ? ours / baseline : 0.0,
           load_average());
}

// The same, with the ratio given rather than ours over baseline: the
// median of ratios taken run by run (each against the baseline's run
// beside it) says more than the ratio of the two medians.
inline void result_line_ratio(const std::string &what, double ours, const char *unit,
                              const std::string &basename, double baseline, double ratio)
{
    printf("@result\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%.4f\t%.2f\n", program_invocation_short_name,
           what.c_str(), ours, unit, basename.c_str(), baseline, ratio, load_average());
}

inline void report(const std::string &what, double ours, double baseline, const std::string &basename)
{
    printf("%-44s %14.0f ops/s  %-22s %14.0f ops/s  ratio %.2fx\n", what.c_str(), ours,
           basename.c_str(), baseline, baseline > 0 ? ours / baseline : 0.0);
    result_line(what, ours, "ops/s", basename, baseline);
    fflush(stdout);
}

// The middle of several runs' figures (the mean of the two middle ones
// for an even count; 0 for none): one run's luck or another process's
// burst moves it less than the best or the mean.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-th quantile of v (1: the largest), -1 for none.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[(size_t)((double)(v.size() - 1) * q)];
}

// Each run's figure, cut to a whole number, separated by commas.
inline std::string runs_list(const std::vector<double> &runs)
{
    std::string each;
    for (double v : runs)
        each += (each.empty() ? "" : ", ") + std::to_string((long)v);
    return each;
}

// Ratios taken round by round: their median, and their spread (the
// lowest and the highest), in words "0.93 (0.88-1.02)".
struct Ratios {
    std::vector<double> each;
    void add(double ours, double baseline)
    {
        if (ours >= 0 && baseline > 0)
            each.push_back(ours / baseline);
    }
    double mid() const { return median(each); }
    double lowest() const { return each.empty() ? 0 : *std::min_element(each.begin(), each.end()); }
    double highest() const
    {
        return each.empty() ? 0 : *std::max_element(each.begin(), each.end());
    }
    std::string text() const { return fixed(mid()) + " (" + spread() + ")"; }
    // the lowest and the highest alone, "0.88-1.02"
    std::string spread() const { return fixed(lowest()) + "-" + fixed(highest()); }
    // each round's, separated by commas
    std::string rounds() const
    {
        std::string out;
        for (double v : each)
            out += (out.empty() ? "" : ", ") + fixed(v);
        return out;
    }
    static std::string fixed(double v)
    {
        char t[32];
        snprintf(t, sizeof t, "%.2f", v);
        return t;
    }
};

// Keeps the optimiser from discarding a result.
template <class T> inline void keep(T const &value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

} // namespace zorvbench
