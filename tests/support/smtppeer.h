// A scripted SMTP server on loopback TCP for the SMTP client's tests: it
// greets, hands every command line to the test's handler for the reply
// (given at once, in two parts with a pause between them, followed by a
// close, or as endless continuation lines), reads the mail after a 354
// reply up to the line ".", and records everything it received. One
// connection at a time, on a thread of its own; members are safe to call
// from the test's threads.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

class SmtpPeer {
public:
    struct Reply {
        std::string now;   // written at once
        std::string later; // written after later_ms
        int later_ms = 0;
        bool close = false;   // close the connection after writing
        bool endless = false; // then "250-" lines until the client goes
    };
    // the reply to a command line (without its CRLF); "." stands for the
    // end of the mail
    using Handler = std::function<Reply(const std::string &line)>;

    explicit SmtpPeer(Handler handler, std::string greeting = "220 peer.test ESMTP\r\n");
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    int port() const { return port_; }
    // every command line received, each followed by "\n"
    std::string transcript() const;
    // the bytes of each mail as received, up to the line "." (not included)
    std::vector<std::string> mails() const;
    int connections() const;
    // waits up to wait_ms until the transcript holds text
    bool wait_for(const std::string &text, int wait_ms = 10000) const;
    void clear();
    // the greeting of the next connections
    void set_greeting(std::string greeting);

private:
    void run();
    void serve(int fd);
    bool send_all(int fd, const std::string &bytes);

    Handler handler_;
    std::string greeting_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    int connections_ = 0;
    std::string transcript_;
    std::vector<std::string> mails_;
};

} // namespace zorvtest
