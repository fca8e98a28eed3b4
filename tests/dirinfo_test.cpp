// ctest-labels: tsan
// The spool directory tree: file names and directories of new files, nodes
// for directories found on disk, deletions, and the counts under threads
// that create and delete files together.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dirinfo.h"
#include "testutil.h"
#include "vbuf.h"

namespace {

bool touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int files_in(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_type == DT_REG)
            n++;
    closedir(d);
    return n;
}

std::string dirname_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

class DirinfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dirinfo_init();
        vbuf_init0(&name_);
    }
    void TearDown() override
    {
        vbuf_freeptr(&name_);
        dirinfo_clear();
    }
    // the name of a new file of the kind, made on disk
    std::string create(dirinfobase_t base, int id, dirinfo_t **leaf = nullptr)
    {
        dirinfo_t *l = dirinfo_getfilename2(spool_.path().c_str(), base, "x", id, nullptr, &name_, 1);
        EXPECT_NE(l, nullptr);
        if (leaf)
            *leaf = l;
        std::string path = vbuf_tostring(&name_);
        EXPECT_TRUE(touch(path)) << path;
        return path;
    }
    std::string rel(const std::string &path) const { return path.substr(spool_.path().size()); }
    zorvtest::TempDir spool_;
    vbuf_t name_;
};

TEST_F(DirinfoTest, FirstFilesAndTheNextDirectory)
{
    dirinfo_t *first = nullptr;
    EXPECT_EQ(rel(create(DIRINFO_BASE_QE, 1, &first)), "/qe/000/000/000/x-00000001.dat");
    struct stat st;
    ASSERT_EQ(stat((spool_.path() + "/qe/000/000/000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dirinfo_count(first), 1);
    for (int i = 2; i <= 256; i++)
        create(DIRINFO_BASE_QE, i);
    EXPECT_EQ(dirinfo_count(first), 256);
    EXPECT_EQ(files_in(spool_.path() + "/qe/000/000/000"), 256);
    EXPECT_EQ(rel(create(DIRINFO_BASE_QE, 257)), "/qe/000/000/001/x-00000257.dat");

    // the id text when given; the kinds' directories
    dirinfo_t *leaf = dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_KWSESSION, "kws",
                                           0, "a-b", &name_, 1);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(rel(vbuf_tostring(&name_)), "/kwsession/000/000/000/kws-a-b.dat");
    EXPECT_EQ(dirinfo_get_parent(dirinfo_get_parent(dirinfo_get_parent(leaf))),
              dirinfo_find(DIRINFO_BASE_KWSESSION));
    for (auto [base, dir] : {std::pair{DIRINFO_BASE_DLR, "dlr"}, {DIRINFO_BASE_SAT, "sat"},
                             {DIRINFO_BASE_TRANSACTION, "trans"}})
        EXPECT_EQ(rel(create(base, 5)), "/" + std::string(dir) + "/000/000/000/x-00000005.dat");

    // a missing directory that may not be made, an unknown kind
    EXPECT_EQ(dirinfo_getfilename2((spool_.path() + "/nothing").c_str(), DIRINFO_BASE_QE, "x", 1,
                                   nullptr, &name_, 0),
              nullptr);
    EXPECT_EQ(dirinfo_getfilename2(spool_.path().c_str(), (dirinfobase_t)9, "x", 1, nullptr,
                                   &name_, 1),
              nullptr);
    EXPECT_EQ(dirinfo_find((dirinfobase_t)9), nullptr);
}

// Directories found on disk: a number keeps its name as found; any other
// name is never chosen for new files.
TEST_F(DirinfoTest, DirectoriesFoundOnDisk)
{
    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_DLR);
    dirinfo_t *l1 = dirinfo_getchild(root, "000");
    dirinfo_t *l2 = dirinfo_getchild(l1, "000");
    dirinfo_t *seven = dirinfo_getchild(l2, "7");
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->index, 7);
    EXPECT_EQ(dirinfo_getchild(l2, "7"), seven);
    EXPECT_EQ(dirinfo_get_parent(seven), l2);
    struct Named {
        const char *name;
    } named[] = {{"old"}, {"256"}, {"99999999999999999999"}, {"-1"}, {""}};
    for (const auto &n : named) {
        dirinfo_t *c = dirinfo_getchild(l2, n.name);
        ASSERT_NE(c, nullptr) << n.name;
        EXPECT_GE(c->index, DIRINFO_MAXCOUNT) << n.name;
        EXPECT_STREQ(c->name, n.name);
    }
    // leaves 000 to 006 are full: the next file goes to the one found as "7"
    for (int i = 0; i < 7; i++) {
        char n[4];
        snprintf(n, sizeof n, "%03d", i);
        dirinfo_t *leaf = dirinfo_getchild(l2, n);
        for (int k = 0; k < DIRINFO_MAXCOUNT; k++)
            dirinfo_addchild(leaf);
    }
    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(rel(create(DIRINFO_BASE_DLR, 1, &leaf)), "/dlr/000/000/7/x-00000001.dat");
    EXPECT_EQ(leaf, seven);
    EXPECT_EQ(dirinfo_getchild(nullptr, "7"), nullptr);
}

TEST_F(DirinfoTest, Deleting)
{
    dirinfo_t *leaf = nullptr;
    std::string a = create(DIRINFO_BASE_SAT, 1, &leaf);
    create(DIRINFO_BASE_SAT, 2);
    EXPECT_EQ(dirinfo_count(leaf), 2);
    dirinfo_unlink(leaf, a.c_str());
    EXPECT_EQ(access(a.c_str(), F_OK), -1);
    EXPECT_EQ(dirinfo_count(leaf), 1);
    // already gone: the count stays
    dirinfo_unlink(leaf, a.c_str());
    EXPECT_EQ(dirinfo_count(leaf), 1);
    dirinfo_unlink(leaf, nullptr);
    EXPECT_EQ(dirinfo_count(leaf), 1);
    // a file that exists again while the directory is known: found, deleted
    ASSERT_TRUE(touch(a));
    dirinfo_unlink(nullptr, a.c_str());
    EXPECT_EQ(access(a.c_str(), F_OK), -1);
    EXPECT_EQ(dirinfo_count(leaf), 1);
}

// Threads create and delete files together: every leaf's count matches the
// files in its directory, and no leaf holds more than 256.
TEST_F(DirinfoTest, CountsUnderConcurrentCreateAndDelete)
{
    const int kThreads = 4, kFiles = 300;
    std::mutex lock;
    std::map<dirinfo_t *, std::string> leaves; // leaf -> its directory
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            vbuf_t name;
            vbuf_init0(&name);
            std::vector<std::pair<dirinfo_t *, std::string>> mine;
            for (int i = 0; i < kFiles; i++) {
                dirinfo_t *leaf = dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_QE,
                                                       "t", t * kFiles + i, nullptr, &name, 1);
                ASSERT_NE(leaf, nullptr);
                std::string path = vbuf_tostring(&name);
                ASSERT_TRUE(touch(path)) << path;
                mine.push_back({leaf, path});
                {
                    std::lock_guard<std::mutex> g(lock);
                    leaves[leaf] = dirname_of(path);
                }
                // every third file goes again, some of them twice
                if (i % 3 == 0) {
                    auto &[l, p] = mine[(size_t)i / 2];
                    dirinfo_unlink(l, p.c_str());
                    dirinfo_unlink(l, p.c_str());
                }
            }
            vbuf_freeptr(&name);
        });
    for (auto &t : threads)
        t.join();
    int total = 0;
    for (const auto &[leaf, dir] : leaves) {
        EXPECT_EQ(dirinfo_count(leaf), files_in(dir)) << dir;
        EXPECT_LE(dirinfo_count(leaf), DIRINFO_MAXCOUNT) << dir;
        total += dirinfo_count(leaf);
    }
    EXPECT_GT(total, 0);
    EXPECT_GT(leaves.size(), 1u);
}

} // namespace
