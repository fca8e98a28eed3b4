// The sent-operation table of a session against std::unordered_map<int,
// opsent_t *>: with a window of W records outstanding, each step writes
// one operation (insert) and matches the answer of one sent W steps
// earlier (find and remove), at windows 10, 100, 1,000 and 10,000.
// Answers come back in a shuffled order within each window's worth of
// operations, as several peers' threads answer them.
//
// Reading the ratios: the table also keeps the records in write order for
// expiry and lets records share a number; the map does neither. Its nodes
// are allocated per insertion, the table links the records themselves.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchutil.h"
#include "connectorout.h"
#include "pbuf.h"

namespace {

// the order in which the outstanding numbers are answered: step i answers
// the operation sent at answer[i]
std::vector<long> answer_order(long steps, int window)
{
    std::vector<long> order((size_t)steps);
    for (long i = 0; i < steps; i++)
        order[(size_t)i] = i;
    std::mt19937 rng(42);
    for (long b = 0; b + window <= steps; b += window)
        std::shuffle(order.begin() + b, order.begin() + b + window, rng);
    return order;
}

struct Setup {
    int window;
    long steps;
    std::vector<opsent_t> records;
    std::vector<long> order;
    Setup(int w, long n) : window(w), steps(n), records((size_t)(n + w)), order(answer_order(n + w, w))
    {
        for (size_t i = 0; i < records.size(); i++)
            records[i].trn = (int)(i % 1000000000);
    }
};

double run_table(Setup &s)
{
    return zorvbench::best_of(3, [&](long n) {
        opsent_table_t *t = opsent_table_create();
        long total = 0;
        while (total < n) {
            long steps = std::min(n - total, s.steps);
            for (int i = 0; i < s.window; i++)
                opsent_table_append(t, &s.records[(size_t)i]);
            for (long i = 0; i < steps; i++) {
                opsent_table_append(t, &s.records[(size_t)(i + s.window)]);
                opsent_t *r = opsent_table_extract_trn(t, s.records[(size_t)s.order[(size_t)i]].trn, nullptr);
                zorvbench::keep(r);
            }
            // what is left goes without being freed (the records are ours)
            opsent_table_extract_if(t, [](opsent_t *, void *) { return 1; }, nullptr, nullptr);
            total += steps;
        }
        opsent_table_free(t);
    });
}

double run_map(Setup &s)
{
    return zorvbench::best_of(3, [&](long n) {
        std::unordered_map<int, opsent_t *> m;
        long total = 0;
        while (total < n) {
            long steps = std::min(n - total, s.steps);
            for (int i = 0; i < s.window; i++)
                m.emplace(s.records[(size_t)i].trn, &s.records[(size_t)i]);
            for (long i = 0; i < steps; i++) {
                opsent_t *add = &s.records[(size_t)(i + s.window)];
                m.emplace(add->trn, add);
                auto it = m.find(s.records[(size_t)s.order[(size_t)i]].trn);
                opsent_t *r = it == m.end() ? nullptr : it->second;
                if (it != m.end())
                    m.erase(it);
                zorvbench::keep(r);
            }
            m.clear();
            total += steps;
        }
    });
}

} // namespace

int main()
{
    for (int window : {10, 100, 1000, 10000}) {
        Setup s(window, 200000);
        double ours = run_table(s);
        double base = run_map(s);
        zorvbench::report("opsent insert+match+remove, window " + std::to_string(window), ours,
                          base, "unordered_map");
    }
    return 0;
}
