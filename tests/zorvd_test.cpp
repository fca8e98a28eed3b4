#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "logtest.h"
#include "testutil.h"

namespace {

using zorvtest::TempDir;

// Runs the built daemon in the foreground on the base directory dir, with
// the local time zone UTC; its exit status.
int run_zorvd(const TempDir &dir)
{
    std::string cmd = "cd '" + dir.path() + "' && env -u ZORVLOGDIR ZORVDIR='" + dir.path() +
                      "' TZ=UTC '" ZORV_BINARY_DIR "/zorvd' --fg >/dev/null 2>&1";
    int status = -1;
    zorvtest::run_command(cmd, &status);
    return status;
}

// The time of a log line's stamp (UTC); 0 when the line has none.
time_t stamp_of(const std::string &line)
{
    int y, mo, d, h, mi, s;
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    return zorvtest::utc_time(y, mo, d, h, mi, s);
}

// TIME_OFFSET counts minutes: the daemon's clock runs an hour ahead of the
// system's with 60. The rotation mark is taken on that clock, so starting
// neither rotates the files nor renames the general file onto the copy of
// an earlier run.
TEST(Zorvd, TimeOffsetInMinutesStampsTheLogAndStartsNoRotation)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        TempDir dir;
        ASSERT_TRUE(zorvtest::write_file(dir.file("server.cfg"), "TIME_OFFSET=60\nROTATELOGS=1h\n"));
        time_t first = time(nullptr);
        for (int run = 0; run < 2; run++) {
            time_t before = time(nullptr);
            ASSERT_EQ(run_zorvd(dir), 0);
            time_t after = time(nullptr);
            auto lines = zorvtest::split_lines(zorvtest::read_file(dir.file("log/general")));
            ASSERT_FALSE(lines.empty());
            time_t stamp = stamp_of(lines.back());
            EXPECT_GE(stamp, before + 3600) << lines.back();
            EXPECT_LE(stamp, after + 3600) << lines.back();
        }
        time_t last = time(nullptr);
        // the two runs straddle an hour of the shifted clock: a rotation
        // there is right, so try again
        if ((first + 3600) / 3600 != (last + 3600) / 3600)
            continue;
        std::string files = zorvtest::run_command("ls '" + dir.file("log") + "'");
        EXPECT_EQ(zorvtest::split_lines(files), std::vector<std::string>{"general"});
        int running = 0;
        for (const auto &l : zorvtest::split_lines(zorvtest::read_file(dir.file("log/general"))))
            if (l.find("INFO     zorvd running (version ") != std::string::npos)
                running++;
        EXPECT_EQ(running, 2) << "both runs' lines are kept";
        return;
    }
    FAIL() << "every attempt straddled an hour";
}

} // namespace
