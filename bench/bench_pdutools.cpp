// zorvpdu and zorvlfa over a PDU log this benchmark writes (1 GB unless
// "--mb N" says otherwise), output discarded, against LC_ALL=C grep -c -E
// with the same line pattern over the same file in the same run (an awk
// count is printed as well). grep -E knows no "(?:": the baseline's pattern
// writes each as "(", which matches the same lines. Goal: at least 0.5 of
// grep's throughput. Each program's best of three rounds counts. The file
// is deleted at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "benchutil.h"
#include "pdulines.h"

namespace {

double run_secs(const std::string &cmd, std::string *out = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        s.append(b, n);
    pclose(p);
    if (out)
        *out = s;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

int main(int argc, char **argv)
{
    long mb = 1024;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--mb") == 0)
            mb = atol(argv[i + 1]);
    char dir[] = "/tmp/zorvbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string file = std::string(dir) + "/pdu.BENCH";
    FILE *f = fopen(file.c_str(), "w");
    if (!f)
        return 1;
    static char buf[1 << 20];
    setvbuf(f, buf, _IOFBF, sizeof buf);
    long long bytes = 0, target = mb * 1024LL * 1024LL;
    long long t = 0;
    for (int trn = 1; bytes < target; trn++) {
        long s = (long)(t / 1000000);
        int n = fprintf(f,
                        "2026-01-02 %02ld:%02ld:%02ld.%06lld INFO     (BENCH,%d) Write op:00000004 "
                        "(SUBMIT_SM) trn:%d status:0 SOURCEADDR:4711 DESTADDR:4917 ESMCLASS:0 "
                        "DATACODING:0 REGISTEREDDELIVERY:1\n",
                        (s / 3600) % 24, (s / 60) % 60, s % 60, t % 1000000, trn % 4, trn);
        t += 700;
        s = (long)(t / 1000000);
        n += fprintf(f,
                     "2026-01-02 %02ld:%02ld:%02ld.%06lld INFO     (BENCH,%d) Read op:80000004 "
                     "(SUBMIT_SM_RESP) trn:%d status:0 MESSAGEID:%d\n",
                     (s / 3600) % 24, (s / 60) % 60, s % 60, t % 1000000, trn % 4, trn, trn);
        t += 300;
        bytes += n;
    }
    fclose(f);
    std::string ere;
    for (const char *q = PDULINES_PATTERN; *q;) {
        if (strncmp(q, "(?:", 3) == 0) {
            ere += '(';
            q += 3;
        } else {
            ere += *q++;
        }
    }
    double size_mb = bytes / 1048576.0;
    std::string grep_out, awk_out;
    // The best of three rounds, the programs taking turns: on a machine
    // others share, one slow pass of one program would otherwise make the
    // ratio.
    double g = 1e9, a = 1e9, pdu = 1e9, lfa = 1e9;
    for (int round = 0; round < 3; round++) {
        g = std::min(g,
                     run_secs("LC_ALL=C grep -c -E " + shell_quote(ere) + " " + file, &grep_out));
        a = std::min(a, run_secs("LC_ALL=C awk " + shell_quote("/" + ere + "/{n++} END{print n}") +
                                     " " + file,
                                 &awk_out));
        pdu = std::min(pdu, run_secs(std::string(ZORV_TOOL_DIR) + "/zorvpdu -n 0 -f " + file +
                                     " >/dev/null"));
        lfa = std::min(lfa, run_secs("TZ=UTC " + std::string(ZORV_TOOL_DIR) + "/zorvlfa " + file +
                                     " >/dev/null"));
    }
    printf("PDU log: %.0f MB; grep counted %s", size_mb, grep_out.c_str());
    printf("awk counted %s", awk_out.c_str());
    printf("%-26s %8.1f MB/s\n", "grep -c -E (baseline)", size_mb / g);
    printf("%-26s %8.1f MB/s  ratio %.2f\n", "awk", size_mb / a, g / a);
    printf("%-26s %8.1f MB/s  ratio %.2f (goal 0.5)\n", "zorvpdu", size_mb / pdu, g / pdu);
    printf("%-26s %8.1f MB/s  ratio %.2f (goal 0.5)\n", "zorvlfa", size_mb / lfa, g / lfa);
    const std::string base = "LC_ALL=C grep -c -E";
    zorvbench::result_line("zorvpdu -n 0 over a PDU log (goal 0.5x)", size_mb / pdu, "MB/s", base,
                           size_mb / g);
    zorvbench::result_line("zorvlfa over a PDU log (goal 0.5x)", size_mb / lfa, "MB/s", base,
                           size_mb / g);
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}
