#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "testutil.h"

namespace {

// The argument and environment vectors the process started with: the
// title is written over their strings. glibc hands them to the functions
// of .init_array.
char **start_argv = nullptr;
char **start_envp = nullptr;

__attribute__((constructor)) void keep_start_vectors(int, char **argv, char **envp)
{
    start_argv = argv;
    start_envp = envp;
}

using zorvtest::TempDir;

// NAME=value of every entry but those a shell sets itself.
std::map<std::string, std::string> environment_of(const std::string &text)
{
    std::map<std::string, std::string> env;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string entry = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = entry.substr(0, eq);
        if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_")
            continue;
        env[name] = entry.substr(eq + 1);
    }
    return env;
}

std::string trim_right(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// The bytes from the first argument string to the end of the environment
// strings, as the kernel records them (/proc/self/stat fields 48 and 51).
long start_area_size()
{
    std::string stat = zorvtest::read_file("/proc/self/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    size_t pos = paren + 2;
    while (pos < stat.size()) {
        size_t end = stat.find(' ', pos);
        if (end == std::string::npos)
            end = stat.size();
        fields.push_back(stat.substr(pos, end - pos));
        pos = end + 1;
    }
    // fields[0] is field 3
    if (fields.size() < 49)
        return -1;
    return std::stol(fields[51 - 3]) - std::stol(fields[48 - 3]);
}

struct Seen {
    std::string ps;      // what ps shows as the arguments
    std::string cmdline; // /proc/<pid>/cmdline as read
    // the environment before the title, and that of a program started after
    std::map<std::string, std::string> before, after;
};

// In a forked child (the title is only ever set in single-threaded
// processes): sets the title and reports what the system shows.
Seen title_in_child(const std::string &title, const TempDir &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        init_set_proc_title(start_argv, start_envp);
        std::string before;
        for (char **e = environ; *e; e++)
            before += std::string(*e) + '\0';
        zorvtest::write_file(dir.file("before"), before);
        set_proc_title("%s", title.c_str());
        std::string self = std::to_string(getpid());
        // the listing and a program started now, with the title in place
        int rc = system(("ps -ww -o args= -p " + self + " > '" + dir.file("ps") +
                         "'; cat /proc/" + self + "/cmdline > '" + dir.file("cmdline") +
                         "'; env -0 > '" + dir.file("after") + "'")
                            .c_str());
        _exit(rc == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Seen s;
    s.ps = trim_right(zorvtest::read_file(dir.file("ps")));
    s.cmdline = zorvtest::read_file(dir.file("cmdline"));
    s.before = environment_of(zorvtest::read_file(dir.file("before")));
    s.after = environment_of(zorvtest::read_file(dir.file("after")));
    return s;
}

// The title replaces the command line in listings, and what follows it in
// the area is zeroed: no word of the old arguments is left. A title
// longer than the area is cut to it (it then covers the environment
// strings too). Either way a program started afterwards gets the real
// environment, not the bytes of the title.
TEST(ProcTitle, ListingsShowTitleAndChildrenKeepEnvironment)
{
    ASSERT_NE(start_argv, nullptr);
    std::string arg0 = start_argv[0];
    long area = start_area_size();
    ASSERT_GT(area, 0);
    // longer than the area where the title buffer allows it
    const std::string longtitle =
        "zorvd: helper " + std::string((size_t)std::min(area + 100, 8000L), 'x');
    const std::string titles[] = {"zorvd: helper", longtitle};
    for (const std::string &title : titles) {
        SCOPED_TRACE(title.size());
        TempDir dir;
        Seen s = title_in_child(title, dir);
        ASSERT_FALSE(s.before.empty());
        EXPECT_EQ(s.after, s.before);
        std::string shown = trim_right(s.cmdline);
        EXPECT_EQ(shown.find('\0'), std::string::npos) << "bytes left behind the title";
        EXPECT_EQ(shown, s.ps);
        if (title.size() < arg0.size()) {
            EXPECT_EQ(s.ps, title);
        } else {
            // a prefix of the title over the arguments and the environment
            EXPECT_EQ(title.compare(0, s.ps.size(), s.ps), 0) << s.ps;
            EXPECT_GT(s.ps.size(), arg0.size());
            if ((long)title.size() > area) {
                EXPECT_LT((long)s.ps.size(), area);
                EXPECT_GT((long)s.ps.size(), area - 8);
            }
        }
    }
}

} // namespace
