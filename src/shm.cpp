// The control segment (see shm.h).
#include "shm.h"

#include <cerrno>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "log.h"

namespace {

int shmid = -1; // of the last shmget

} // namespace

extern "C" {

char *shmptr = nullptr;

char *shm_create(int key, size_t size, int createflag)
{
    static const char fn[] = "shm_create";
    if (key == 0)
        key = SHM_DEFAULT_KEY;
    shmid = shmget((key_t)key, size, 0600 | (createflag ? IPC_CREAT : 0));
    if (shmid == -1) {
        if (errno == ENOENT && createflag)
            xlog(XLOG_ERROR, "%s: no segment\n", fn);
        else
            xlog(XLOG_ERROR, "%s: shmget failed, errno=%d\n", fn, errno);
        return nullptr;
    }
    struct shmid_ds ds {};
    bool known = shmctl(shmid, IPC_STAT, &ds) == 0;
    if (!known)
        xlog(XLOG_ERROR, "%s: shmctl (IPC_STAT) failed, errno=%d\n", fn, errno);
    // a segment left behind by a daemon that is gone has no attachments
    // and is reused; one still attached belongs to a running daemon
    if (createflag && known && ds.shm_nattch > 0) {
        xlog(XLOG_ERROR, "%s: shm already in use\n", fn);
        shmid = -1; // never removed by this process
        return nullptr;
    }
    void *p = shmat(shmid, nullptr, 0);
    if (p == (void *)-1) {
        xlog(XLOG_ERROR, "%s: shmat failed, key=%x errno=%d\n", fn, (unsigned)key, errno);
        shmid = -1;
        return nullptr;
    }
    // the mode is set here too: after a failed IPC_STAT the record holds
    // no mode to keep
    ds.shm_perm.uid = getuid();
    ds.shm_perm.gid = getgid();
    ds.shm_perm.mode = 0600;
    if (shmctl(shmid, IPC_SET, &ds) != 0)
        xlog(XLOG_ERROR, "%s: shmctl (IPC_SET) failed, errno=%d\n", fn, errno);
    return (char *)p;
}

int shm_detach(char *ptr)
{
    if (ptr && shmdt(ptr) != 0)
        xlog(XLOG_DEBUG, "%s: failed\n", "shm_detach");
    return 0;
}

int shm_destroy(void)
{
    if (shmid == -1)
        return 0;
    if (shmptr) {
        shm_detach(shmptr);
        shmptr = nullptr;
    }
    int rc = shmctl(shmid, IPC_RMID, nullptr);
    shmid = -1;
    return rc;
}

int zorvd_status_get(const char *ptr)
{
    return ptr ? (unsigned char)__atomic_load_n(ptr, __ATOMIC_SEQ_CST) : 0;
}

void zorvd_status_set(char *ptr, int status)
{
    if (ptr)
        __atomic_store_n(ptr, (char)status, __ATOMIC_SEQ_CST);
}

int zorvd_status_cas(char *ptr, int expected, int desired)
{
    if (!ptr)
        return 0;
    char e = (char)expected;
    return __atomic_compare_exchange_n(ptr, &e, (char)desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int zorvd_refresh_result_get(const char *ptr)
{
    if (!ptr)
        return ZORVD_REFRESH_PENDING;
    return (unsigned char)__atomic_load_n(ptr + 1, __ATOMIC_SEQ_CST);
}

void zorvd_refresh_result_set(char *ptr, int result)
{
    if (ptr)
        __atomic_store_n(ptr + 1, (char)result, __ATOMIC_SEQ_CST);
}

void zorvd_refresh_notice_set(char *ptr, const char *text)
{
    if (!ptr)
        return;
    // (the client may read while another client empties it: byte by
    // byte, atomically, so that no read is torn below a byte)
    const size_t room = SHM_SIZE - 3; // bytes 2..998, and the NUL
    std::string t = text ? text : "";
    if (t.size() > room) {
        const std::string cut = ZORVD_NOTICE_CUT;
        size_t keep = t.rfind('\n', room - cut.size() - 1);
        t = (keep == std::string::npos ? std::string() : t.substr(0, keep + 1)) + cut;
    }
    for (size_t i = 0; i < t.size(); i++)
        __atomic_store_n(ptr + 2 + i, t[i], __ATOMIC_RELAXED);
    __atomic_store_n(ptr + 2 + t.size(), '\0', __ATOMIC_SEQ_CST);
}

size_t zorvd_refresh_notice_get(const char *ptr, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    size_t n = 0;
    for (size_t i = 2; ptr && i < SHM_SIZE && n + 1 < size; i++) {
        char c = __atomic_load_n(ptr + i, __ATOMIC_SEQ_CST);
        if (c == '\0')
            break;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return n;
}

} // extern "C"
