#include <gtest/gtest.h>

#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "shm.h"

namespace {

// A key of this process's own, removed again even when a test fails.
class SegmentKey {
public:
    explicit SegmentKey(int n) : key_(0x5a000000 | ((getpid() & 0xffff) << 8) | (n & 0xff)) {}
    ~SegmentKey()
    {
        int id = shmget((key_t)key_, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
    SegmentKey(const SegmentKey &) = delete;
    SegmentKey &operator=(const SegmentKey &) = delete;
    int key() const { return key_; }

private:
    int key_;
};

int attachments(int key)
{
    int id = shmget((key_t)key, 0, 0);
    struct shmid_ds ds {};
    if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0)
        return -1;
    return (int)ds.shm_nattch;
}

// A new segment has mode 0600, 1000 bytes and the caller as owner; a
// client attaches without creating and finds nothing where no server is.
TEST(ControlSegment, CreateAttachAndRemove)
{
    SegmentKey k(1);
    EXPECT_EQ(shm_create(k.key(), SHM_SIZE, 0), nullptr) << "no server: nothing to attach";
    shmptr = shm_create(k.key(), SHM_SIZE, 1);
    ASSERT_NE(shmptr, nullptr);
    EXPECT_EQ(zorvd_status_get(shmptr), ZORVD_STATUS_NEW);
    int id = shmget((key_t)k.key(), 0, 0);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, (size_t)SHM_SIZE);
    EXPECT_EQ(ds.shm_perm.uid, getuid());
    char *client = shm_create(k.key(), SHM_SIZE, 0);
    ASSERT_NE(client, nullptr);
    zorvd_status_set(client, ZORVD_STATUS_STOP);
    EXPECT_EQ(zorvd_status_get(shmptr), ZORVD_STATUS_STOP);
    shm_detach(client);
    EXPECT_EQ(shm_destroy(), 0);
    EXPECT_EQ(shmptr, nullptr);
    EXPECT_EQ(shmget((key_t)k.key(), 0, 0), -1);
}

// A second server on the key is refused while the first is attached, and
// its shut-down then removes nothing: the running server keeps its
// segment. A segment left behind without attachments is taken over.
TEST(ControlSegment, SecondServerIsRefusedAndLeavesTheFirstAlone)
{
    SegmentKey k(2);
    char *first = shm_create(k.key(), SHM_SIZE, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(shm_create(k.key(), SHM_SIZE, 1), nullptr);
    EXPECT_EQ(shm_destroy(), 0) << "the refused create must not remove the segment";
    EXPECT_EQ(attachments(k.key()), 1);
    zorvd_status_set(first, ZORVD_STATUS_RUNNING);
    shm_detach(first); // the first server is gone without its clean-up
    shmptr = shm_create(k.key(), SHM_SIZE, 1);
    ASSERT_NE(shmptr, nullptr) << "a segment without attachments is reused";
    EXPECT_EQ(zorvd_status_get(shmptr), ZORVD_STATUS_RUNNING);
    EXPECT_EQ(shm_destroy(), 0);
    EXPECT_EQ(shmget((key_t)k.key(), 0, 0), -1);
}

// The notice a served refresh leaves for its client stays in the bytes
// after the status and the result (a buffer of exactly the segment's size:
// the sanitizer sees a write beyond it), and a text longer than they hold
// keeps its first whole lines and says that there was more.
TEST(ControlSegment, RefreshNoticeKeepsWholeLinesWithinTheSegment)
{
    const std::string line(49, 'w'), cut = ZORVD_NOTICE_CUT;
    std::string many;
    for (int i = 0; i < 40; i++) // 2000 bytes
        many += line + "\n";
    // the lines of 50 bytes that fit beside the cut line in 997
    const size_t whole = (SHM_SIZE - 3 - cut.size()) / 50;
    const std::string longline = std::string(1500, 'l') + "\n";
    const struct {
        const char *name;
        const char *text;
        std::string want;
    } cases[] = {
        {"nothing", nullptr, ""},
        {"one line", "Warning: connector web: it did not load\n",
         "Warning: connector web: it did not load\n"},
        {"more than the segment holds", many.c_str(), many.substr(0, whole * 50) + cut},
        {"one line longer than the segment", longline.c_str(), cut},
    };
    std::vector<char> segment(SHM_SIZE, 'x');
    zorvd_status_set(segment.data(), ZORVD_STATUS_RUNNING);
    zorvd_refresh_result_set(segment.data(), ZORVD_REFRESH_APPLIED);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zorvd_refresh_notice_set(segment.data(), c.text);
        char got[SHM_SIZE];
        size_t n = zorvd_refresh_notice_get(segment.data(), got, sizeof got);
        EXPECT_EQ(std::string(got, n), c.want);
        EXPECT_LE(n, (size_t)SHM_SIZE - 3);
        EXPECT_EQ(zorvd_status_get(segment.data()), ZORVD_STATUS_RUNNING);
        EXPECT_EQ(zorvd_refresh_result_get(segment.data()), ZORVD_REFRESH_APPLIED);
    }
}

} // namespace
