// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

struct connectorchild_t;

namespace zorvfuzz {

// The log service formats every line at every level, so that a bad
// argument to a log format (a text without its NUL, a wrong type) shows up
// under the sanitizers, but it can open no file: nothing is written. With
// ZORV_FUZZ_LOG=1 in the environment the lines go to standard output.
void quiet_logs();

// Quiet logs, the list types every program registers and the message
// options; with framework, the connector module as well.
void init_modules(bool framework);

// Collects the log lines written between begin and end (every level; the
// log service copies them to standard output, which is pointed at a
// memory file meanwhile).
class LogLines {
public:
    void begin();
    std::string end();

private:
    int saved_ = -1;
};

// A directory of the run's own under TMPDIR (or /tmp), removed at exit.
const std::string &tempdir();

// Writes data as the whole file at path (aborts when it cannot).
void write_file(const std::string &path, const std::string &data);

// An instance whose connection holds the given bytes from a peer that has
// gone: a reader reads them and then meets the end of the connection.
class PeerBytes {
public:
    explicit PeerBytes(const std::string &bytes);
    ~PeerBytes();
    PeerBytes(const PeerBytes &) = delete;
    PeerBytes &operator=(const PeerBytes &) = delete;
    connectorchild_t *cc() { return cc_; }

private:
    connectorchild_t *cc_;
};

// The connection of an instance (its FD) while the object lives: the peer
// has sent the given bytes and shut its sending side, and whatever the
// instance writes is read and dropped by a thread until the connection
// closes, so that no write waits and a reader meets the end of the input.
class PeerTalk {
public:
    PeerTalk(connectorchild_t *cc, const std::string &bytes);
    ~PeerTalk();
    PeerTalk(const PeerTalk &) = delete;
    PeerTalk &operator=(const PeerTalk &) = delete;

private:
    connectorchild_t *cc_;
    int peer_ = -1;
    std::thread reader_;
};

// The input as a C++ string (inner NULs stay).
std::string text(const uint8_t *data, size_t size);

// A heap copy of bytes in a block of exactly their size and a NUL, so that
// a read beyond the NUL is caught (a std::string may keep short texts
// inside itself, where nobody sees it).
class Copy {
public:
    Copy(const char *p, size_t n);
    explicit Copy(const std::string &s) : Copy(s.data(), s.size()) {}
    ~Copy();
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    char *data() { return p_; }
    const char *c_str() const { return p_; }
    size_t size() const { return n_; }

private:
    char *p_;
    size_t n_;
};

// Reads the input front to back: small numbers first, the rest as bytes.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    // the next byte, 0 when none is left
    unsigned byte()
    {
        if (n_ == 0)
            return 0;
        n_--;
        return *p_++;
    }
    // the rest of the input itself: its end is the end of libFuzzer's block
    const char *rest() const { return reinterpret_cast<const char *>(p_); }
    size_t left() const { return n_; }
    std::string rest_string() const { return std::string(rest(), n_); }

private:
    const uint8_t *p_;
    size_t n_;
};

} // namespace zorvfuzz
