// libxml2's reports while a peer's document is parsed: the parser writes
// some of them (encoding and I/O errors) to standard error whatever the
// parse options say, where a detached daemon loses them and a foreground
// one mixes them into its output. For the life of an XmlErrorsTo the
// calling thread's handlers send every report to the instance's log at
// DEBUG (the general log's level without an instance); the handlers the
// thread had are put back at the end. libxml2 keeps these handlers per
// thread, so a parse on another thread is not touched.
#ifndef ZORV_XMLERRORS_INTERNAL_H
#define ZORV_XMLERRORS_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

#include "connector.h"
#include "connectorlog-internal.h"
#include "log.h"
#include "xmlinit-internal.h"

namespace zorv {

class XmlErrorsTo {
public:
    explicit XmlErrorsTo(connectorchild_t *cc)
        : cc_(after_init(cc)), structured_(xmlStructuredError),
          structured_ctx_(xmlStructuredErrorContext), generic_(xmlGenericError),
          generic_ctx_(xmlGenericErrorContext)
    {
        xmlSetStructuredErrorFunc(this, structured);
        xmlSetGenericErrorFunc(this, generic);
    }
    ~XmlErrorsTo()
    {
        xmlSetStructuredErrorFunc(structured_ctx_, structured_);
        xmlSetGenericErrorFunc(generic_ctx_, generic_);
    }
    XmlErrorsTo(const XmlErrorsTo &) = delete;
    XmlErrorsTo &operator=(const XmlErrorsTo &) = delete;

private:
    // before the handlers in use are read: reading them sets up the
    // thread's state in the library
    static connectorchild_t *after_init(connectorchild_t *cc)
    {
        xml_parser_init_once();
        return cc;
    }
    void write(std::string text) const
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            return;
        if (cc_)
            CCLOG(cc_, XLOG_DEBUG, "%s: %s %s\n", "libxml2", cc_name(cc_), text.c_str());
        else
            xlog(XLOG_DEBUG, "%s: %s\n", "libxml2", text.c_str());
    }
    static void structured(void *self, xmlErrorPtr err)
    {
        if (!self || !err)
            return;
        char head[64];
        snprintf(head, sizeof head, "error %d (domain %d) line %d: ", err->code, err->domain,
                 err->line);
        ((XmlErrorsTo *)self)->write(head + std::string(err->message ? err->message : ""));
    }
    static void generic(void *self, const char *fmt, ...)
    {
        if (!self || !fmt)
            return;
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        ((XmlErrorsTo *)self)->write(text);
    }

    connectorchild_t *cc_;
    xmlStructuredErrorFunc structured_;
    void *structured_ctx_;
    xmlGenericErrorFunc generic_;
    void *generic_ctx_;
};

} // namespace zorv

#endif
