#ifndef ZORV_XMLINIT_INTERNAL_H
#define ZORV_XMLINIT_INTERNAL_H

#include <mutex>

#include <libxml/parser.h>

namespace zorv {

// libxml2 sets up its shared state on the first call of xmlInitParser,
// which must not run on two threads at once nor after another thread has
// begun to use the library's per-thread state. The daemon calls it at
// start; the parsers and XmlErrorsTo call this too, for the programs that
// use them without the daemon's start.
inline void xml_parser_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

} // namespace zorv

#endif
