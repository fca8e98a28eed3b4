// zorvpdu: prints the data traffic of one connector's PDU log, its rotated
// copies first (oldest first), optionally only the sessions in which one
// client logged in, each preceded by the line of its incoming connection.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <getopt.h>
#include <pcre2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "memory.h"
#include "pdulines.h"
#include "util.h"

namespace {

const char *const source_name = "zorvpdu.cpp";
const char *const usage_text = "usage: zorvpdu [-c/--client username] [-n/--suffix max_suffix_no] { "
                               "-f/--file pdu.file OR connector_name }\n";

// One log file with its rotated copies.
struct logfile_t {
    std::string name; // the current file
    int suffix = 0;   // the next rotated copy to try
    linereader_t *fp = nullptr;
    bool current_opened = false;
};


// Per session index, whether its lines are printed and the incoming line
// not yet used. Indexes are kept as their digits (without leading zeros),
// so that any index of a line is a session of its own.
struct Sessions {
    bool default_show = true;
    std::unordered_map<std::string, bool> show;
    std::unordered_map<std::string, std::string> incoming;

    bool shown(const std::string &ix) const
    {
        auto it = show.find(ix);
        return it == show.end() ? default_show : it->second;
    }
};

const char *client_name = nullptr;
int max_suffix = 9;
pdulines_regex_t line_pattern, pair_pattern, prefix_pattern;
Sessions sessions;
bool first_file = true;

// Compiled on first use; NULL (reported) when it does not compile.
pcre2_code *compiled(pdulines_regex_t &p, const char *text, const char *fn)
{
    int err = 0;
    size_t pos = 0;
    pcre2_code *code = pdulines_regex_compiled(&p, text, &err, &pos);
    if (err) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        printf("%s: compiled regexp failed: error %d / `%s' at pos %ld\n", fn, err, (char *)msg,
               (long)pos);
    }
    return code;
}

bool group_set(const PCRE2_SIZE *ov, int rc, int g)
{
    return g < rc && ov[2 * g] != PCRE2_UNSET;
}

std::string group(const char *line, const PCRE2_SIZE *ov, int rc, int g)
{
    if (!group_set(ov, rc, g))
        return std::string();
    return std::string(line + ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
}

// 1 when the first SYSTEMID pair of text names the client, else 0.
int login_test(const std::string &text)
{
    if (!compiled(pair_pattern, PDULINES_PAIR_PATTERN, "pdu_parse_params"))
        return 0;
    PCRE2_SIZE offset = 0;
    while (offset < text.size()) {
        int rc = pdulines_regex_match(&pair_pattern, text.data(), text.size(), offset);
        if (rc < 3)
            return 0;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(pair_pattern.md);
        std::string key = group(text.c_str(), ov, rc, 1);
        if (key == "SYSTEMID")
            return group(text.c_str(), ov, rc, 2) == client_name ? 1 : 0;
        if (ov[1] <= offset)
            break;
        offset = ov[1];
    }
    return 0;
}

// The next line of the file's stream: its rotated copies from the highest
// number down to 1, then the file itself.
bool next_line(logfile_t &lf, char **line, size_t *len)
{
    for (;;) {
        if (lf.fp) {
            if (linereader_next(lf.fp, line, len))
                return true;
            linereader_close(lf.fp);
            lf.fp = nullptr;
        }
        while (!lf.fp && lf.suffix >= 1) {
            std::string copy = lf.name + "." + std::to_string(lf.suffix);
            lf.suffix--;
            lf.fp = linereader_open(copy.c_str());
        }
        if (!lf.fp) {
            if (lf.current_opened)
                return false;
            lf.current_opened = true;
            lf.fp = linereader_open(lf.name.c_str());
            if (!lf.fp)
                return false;
        }
    }
}

void print_line(const char *line, size_t len)
{
    fwrite_unlocked(line, 1, len, stdout);
    putc_unlocked('\n', stdout);
}

void process_file(logfile_t &lf)
{
    if (!client_name) {
        sessions.default_show = true;
        sessions.show.clear();
    } else if (first_file) {
        sessions.default_show = false;
        sessions.show.clear();
    }
    first_file = false;
    if (!compiled(line_pattern, PDULINES_PATTERN, "process_file"))
        return;
    bool prefix = compiled(prefix_pattern, PDULINES_PREFIX_PATTERN, "process_file");
    char *line = nullptr;
    size_t len = 0;
    while (next_line(lf, &line, &len)) {
        int rc = pdulines_regex_match(&line_pattern, line, len, 0);
        if (rc < 0) {
            // The daemon writes failed connects and a bare "Disconnected"
            // into the same file: a line of the log's own layout that is
            // none of the forms above is passed over. Any other line is not
            // of this log, and ends it.
            if (prefix && pdulines_regex_match(&prefix_pattern, line, len, 0) >= 0)
                continue;
            break;
        }
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(line_pattern.md);
        std::string ix = group(line, ov, rc, 3);
        size_t nz = ix.find_first_not_of('0');
        ix = nz == std::string::npos ? std::string("0") : ix.substr(nz);
        int last = 0;
        for (int g = 13; g >= 1; g--)
            if (group_set(ov, rc, g)) {
                last = g;
                break;
            }
        switch (last) {
        case 9:
            if (sessions.shown(ix)) {
                print_line(line, len);
                if (client_name)
                    sessions.show[ix] = false;
            }
            sessions.incoming.erase(ix);
            break;
        case 13:
            if (!client_name) {
                print_line(line, len);
                break;
            }
            {
                std::string op = group(line, ov, rc, 12);
                if (op == "BIND_TRANSCEIVER" || op == "BIND_TRANSMITTER" || op == "BIND_RECEIVER") {
                    bool on = login_test(group(line, ov, rc, 13)) != 0;
                    sessions.show[ix] = on;
                    auto it = sessions.incoming.find(ix);
                    if (it != sessions.incoming.end()) {
                        if (on)
                            print_line(it->second.data(), it->second.size());
                        sessions.incoming.erase(it);
                    }
                }
                if (sessions.shown(ix))
                    print_line(line, len);
            }
            break;
        case 8:
            sessions.incoming[ix] = std::string(line, len);
            break;
        default:
            break;
        }
    }
    if (lf.fp) {
        linereader_close(lf.fp);
        lf.fp = nullptr;
    }
}

void scan(const std::string &dir, const char *connector, std::vector<logfile_t> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        printf("%s:%s: can not open directory `%s'\n", source_name, "scan", dir.c_str());
        return;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        if (strlen(n) <= 4 || strncmp(n, "pdu.", 4) != 0 || strchr(n + 4, '.'))
            continue;
        if (!connector || strcmp(n + 4, connector) != 0)
            continue;
        logfile_t lf;
        lf.name = dir + n;
        out.push_back(lf);
    }
    closedir(d);
}

// Oldest current file first; two files whose time cannot be read compare
// equal (an insertion sort, which needs no strict order).
void sort_by_mtime(std::vector<logfile_t> &files)
{
    std::vector<std::pair<bool, time_t>> t;
    for (const auto &f : files) {
        struct stat st;
        bool ok = stat(f.name.c_str(), &st) == 0;
        t.emplace_back(ok, ok ? st.st_mtime : 0);
    }
    for (size_t i = 1; i < files.size(); i++) {
        for (size_t j = i; j > 0; j--) {
            bool later = t[j - 1].first && t[j].first && t[j - 1].second > t[j].second;
            if (!later)
                break;
            std::swap(files[j - 1], files[j]);
            std::swap(t[j - 1], t[j]);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    static char outbuf[1 << 20];
    setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
    char *base = zorvdir_init();
    std::vector<std::string> files;
    bool help = false;
    static const struct option longopts[] = {
        {"client", required_argument, nullptr, 'c'}, {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},         {"suffix", required_argument, nullptr, 'n'},
        {"after", required_argument, nullptr, 'A'},  {"before", required_argument, nullptr, 'B'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "c:f:hn:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'c':
            client_name = optarg;
            break;
        case 'f':
            files.emplace_back(optarg);
            break;
        case 'h':
            help = true;
            break;
        case 'n':
            max_suffix = atoi(optarg);
            break;
        default: // --after, --before: taken and not used; others: reported by getopt
            break;
        }
    }
    const char *connector = optind < argc ? argv[optind] : nullptr;
    if (!help && (connector || !files.empty())) {
        std::vector<logfile_t> logs;
        for (const auto &f : files) {
            logfile_t lf;
            lf.name = f;
            logs.push_back(lf);
        }
        if (files.empty()) {
            char *dir = pdulines_logdir(base);
            scan(std::string(dir) + "/", connector, logs);
            zorv_free(dir);
        }
        sort_by_mtime(logs);
        for (auto &lf : logs) {
            lf.suffix = max_suffix;
            process_file(lf);
        }
    } else {
        fflush(stdout);
        fputs(usage_text, stderr);
    }
    pdulines_regex_free(&line_pattern);
    pdulines_regex_free(&pair_pattern);
    pdulines_regex_free(&prefix_pattern);
    zorv_free(base);
    fflush(stdout);
    return 0;
}
