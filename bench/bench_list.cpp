// Producer/consumer throughput of list_t (both implementations) against a
// std::deque guarded by std::mutex and std::condition_variable: producers
// hand items to one consumer that blocks while the queue is empty.
//
// Reading the ratios: the linked list keeps a two-way linked node per item
// (so that any item can be unlinked in place), four times the memory of a
// deque slot, and every operation goes through the list's operation table.
// The AVL list is a sorted container: each insertion descends the tree
// with the compare function and rebalances, each extraction of the first
// item rebalances; it is here to show its cost next to a plain queue, not
// to match one.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avl-pellan.h"
#include "benchutil.h"
#include "list.h"
#include "ll.h"

namespace {

struct Item {
    long key;
};

int by_key(const void *a, const void *b)
{
    long x = ((const Item *)a)->key, y = ((const Item *)b)->key;
    return x < y ? -1 : x > y;
}

// The items are made once, outside the timing; both sides move pointers.
std::vector<Item> items;

void ensure_items(long n)
{
    if ((long)items.size() < n) {
        items.resize((size_t)n);
        for (long i = 0; i < n; i++)
            items[(size_t)i].key = i;
    }
}

// producers push n items in total; one consumer takes them all
template <class Push, class Pop> void run(long n, int producers, Push push, Pop pop)
{
    ensure_items(n);
    std::vector<std::thread> threads;
    long per = n / producers;
    for (int p = 0; p < producers; p++) {
        long from = p * per, to = p == producers - 1 ? n : from + per;
        threads.emplace_back([=] {
            for (long i = from; i < to; i++)
                push(&items[(size_t)i]);
        });
    }
    for (long got = 0; got < n;)
        if (pop())
            got++;
    for (auto &t : threads)
        t.join();
}

void run_list(long n, int type, int producers)
{
    // as in the system: linked lists are queues without a compare function,
    // AVL lists are ordered (here by arrival number)
    list_t *l = list_create_fast(type, type == LISTTYPE_LL ? nullptr : by_key);
    run(
        n, producers, [l](Item *it) { list_insertx(l, it); },
        [l] { return list_timed_extractfirst(l, 1000) != nullptr; });
    list_destroy(l);
}

void run_deque(long n, int producers)
{
    std::deque<Item *> q;
    std::mutex m;
    std::condition_variable cv;
    run(
        n, producers,
        [&](Item *it) {
            {
                std::lock_guard<std::mutex> g(m);
                q.push_back(it);
            }
            cv.notify_one();
        },
        [&] {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return !q.empty(); });
            Item *it = q.front();
            q.pop_front();
            zorvbench::keep(it);
            return true;
        });
}

} // namespace

int main()
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_PELLAN, avl_pellan_register);
    for (int producers : {1, 4}) {
        // The contenders take turns, best of five each, so that a change in
        // the machine's load hits them alike.
        double base = 0, ll = 0, avl = 0;
        for (int round = 0; round < 5; round++) {
            base = std::max(base, zorvbench::ops_per_second([&](long n) { run_deque(n, producers); }));
            ll = std::max(ll, zorvbench::ops_per_second(
                                  [&](long n) { run_list(n, LISTTYPE_LL, producers); }));
            avl = std::max(avl, zorvbench::ops_per_second(
                                    [&](long n) { run_list(n, LISTTYPE_AVL_PELLAN, producers); }));
        }
        std::string suffix = ", " + std::to_string(producers) + " producer" +
                             (producers > 1 ? "s" : "") + " -> 1 consumer";
        zorvbench::report("list_t LISTTYPE_LL" + suffix, ll, base, "deque+mutex+cv");
        zorvbench::report("list_t LISTTYPE_AVL_PELLAN" + suffix, avl, base, "deque+mutex+cv");
    }
    list_clear_registrars();
    return 0;
}
