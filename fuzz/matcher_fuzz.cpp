// Lines of configuration-style files (access lists, mapping tables,
// prefix files, route and user lists, key-value files) through every fixed
// line pattern, and wildcard patterns of route conditions and access lists
// against names. The input is "pattern\nstring" for the wildcard; each of
// its lines is also a line for the matchers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzutil.h"
#include "matcher.h"
#include "wildcard.h"

namespace {

regexp_matcher_t matchers[REGEXP_MATCHER_PATTERNS];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    for (int i = 0; i < REGEXP_MATCHER_PATTERNS; i++)
        if (matcher_init(&matchers[i], i) != 0)
            abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all = zorvfuzz::text(data, size);
    size_t nl = all.find('\n');
    zorvfuzz::Copy pattern(all.substr(0, nl));
    zorvfuzz::Copy str(nl == std::string::npos ? std::string() : all.substr(nl + 1));
    xstr_wildcardmatch(pattern.c_str(), str.c_str());

    for (const zorvfuzz::Copy *line : {&pattern, &str}) {
        for (auto &m : matchers) {
            int n = matcher_match(&m, line->c_str());
            for (int g = 0; g < n + 2 && g < 32; g++)
                matcher_result(&m, g);
            matcher_result_host(&m);
            matcher_result_port(&m);
        }
    }
    return 0;
}
