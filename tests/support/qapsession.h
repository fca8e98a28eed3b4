// A client session of the management protocol for tests that drive a
// running zorvd: each call sends one operation and reads its answer.
#ifndef ZORV_TESTS_QAPSESSION_H
#define ZORV_TESTS_QAPSESSION_H

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.h"
#include "io.h"
#include "loopbackclient.h"
#include "qap.h"
#include "qapio.h"

namespace zorvtest {

// A management frame: operation and options in order, as a client read
// it or a test server recorded it; get gives "" for an absent option.
struct QapFrame {
    int op = -1;
    std::vector<std::pair<int, std::string>> options;

    bool has(int key) const
    {
        for (const auto &o : options)
            if (o.first == key)
                return true;
        return false;
    }
    std::string get(int key) const
    {
        for (const auto &o : options)
            if (o.first == key)
                return o.second;
        return "";
    }
    std::vector<std::string> all(int key) const
    {
        std::vector<std::string> out;
        for (const auto &o : options)
            if (o.first == key)
                out.push_back(o.second);
        return out;
    }
};

using QapOptions = std::vector<std::pair<int, std::string>>;

class QapSession {
public:
    QapSession() = default;
    QapSession(const QapSession &) = delete;
    QapSession &operator=(const QapSession &) = delete;
    ~QapSession() { qap_close(fb_); }
    bool open(int port)
    {
        fb_ = qap_connect("127.0.0.1", port);
        return fb_ != nullptr;
    }
    // the same from another loopback address (say "127.0.0.2")
    bool open_from(const char *from, int port)
    {
        int fd = socket_from(from, port, std::chrono::seconds(10));
        fb_ = fd < 0 ? nullptr : fb_create(fd);
        return fb_ != nullptr;
    }
    // Sends a request; false when it could not be written.
    bool send(int op, const QapOptions &options)
    {
        qap_oh_t oh;
        qap_oh_init(&oh, 8);
        for (const auto &o : options)
            qap_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
        int rc = qap_send_operation(fb_, op, &oh);
        qap_oh_destroy(&oh);
        return rc == 0;
    }
    // The next frame; op -1 when none arrived (the daemon is gone).
    QapFrame read() { return read_within(QAP_READ_TIMEOUT); }
    // The same within tenths of a second.
    QapFrame read_within(int tenths)
    {
        QapFrame f;
        qap_oh_t oh;
        qap_oh_init(&oh, 16);
        deadline_t deadline;
        deadline_init(tenths, &deadline);
        f.op = qap_read_operation_with_deadline(fb_, &oh, &deadline);
        for (int i = 0; f.op >= 0 && i < oh.noptions; i++) {
            int len = 0;
            const char *v = qap_option_get2(oh.options[i], &len);
            f.options.emplace_back(oh.options[i]->key, v ? std::string(v, (size_t)len) : "");
        }
        qap_oh_destroy(&oh);
        return f;
    }
    // the answer, op -1 when none came
    QapFrame call(int op, const QapOptions &options)
    {
        if (!send(op, options))
            return QapFrame{};
        return read();
    }
    bool logon(const std::string &user, const std::string &password)
    {
        QapFrame r =
            call(QAP_OP_LOGON, {{QAP_OPTION_USERNAME, user}, {QAP_OPTION_PASSWORD, password}});
        return r.op == QAP_OP_LOGON + QAP_OP_RESPONSE && r.get(QAP_OPTION_RETCODE) == "0";
    }

private:
    BUFF *fb_ = nullptr;
};

// A session logged in as user, trying for up to ten seconds while the
// daemon comes up; nullptr when it never answered "0".
inline std::unique_ptr<QapSession> qap_logged_in(int port, const std::string &user,
                                                 const std::string &password)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        auto s = std::make_unique<QapSession>();
        if (s->open(port) && s->logon(user, password))
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

} // namespace zorvtest

#endif
