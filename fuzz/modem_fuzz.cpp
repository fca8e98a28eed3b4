// A modem's result lines: read one after the other from the line as the
// dial, answer and set-up steps read them (text lines, numeric codes, XON
// and XOFF, a DLE, fax station ids in quotes of any length), part of them
// handed over as already read; a text waited for anywhere in the stream;
// and one line parsed alone. The texts kept stay within their fields.
//
// Input: one byte for how many bytes are handed over as read, one for the
// length of the text to wait for (taken from the front of what follows);
// then the modem's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector.h"
#include "fuzzutil.h"
#include "io.h"
#include "modem.h"

namespace {

void check(const FaxData *fd)
{
    if (memchr(fd->msgtxt, '\0', sizeof fd->msgtxt) == nullptr ||
        memchr(fd->remote_id, '\0', sizeof fd->remote_id) == nullptr)
        abort(); // a text kept beyond its field
    if (fd->message < -1 || fd->message > 19)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zorvfuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvfuzz::Input in(data, size);
    size_t handed = in.byte();
    size_t waited = in.byte() % 16;
    if (in.left() > 64 * 1024)
        return 0;
    std::string rest = in.rest_string();
    std::string text = rest.substr(0, std::min(waited, rest.size()));
    rest = rest.substr(text.size());
    {
        zorvfuzz::Copy line(rest);
        FaxData fd{};
        msg_parse(&fd, line.c_str());
        check(&fd);
    }
    std::string buf = rest.substr(0, std::min(handed, rest.size()));
    zorvfuzz::PeerBytes peer(rest.substr(buf.size()));
    FaxData *fd = peer.cc()->FD;
    bool first = true;
    for (int n = 0; n < 10000; n++) {
        deadline_t d;
        deadline_init(10, &d);
        int rc = first ? mread_message_buf(fd, buf.data(), (int)buf.size(), &d)
                       : mread_message(fd, &d);
        first = false;
        check(fd);
        if (rc != 0)
            break;
    }
    zorvfuzz::PeerBytes again(rest);
    if (!text.empty() && text.find('\0') == std::string::npos) {
        deadline_t d;
        deadline_init(10, &d);
        mwait_for_message(again.cc()->FD, text.c_str(), &d);
    }
    return 0;
}
