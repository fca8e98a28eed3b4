/* Message models: a connector's PARSEMESSAGE pattern of option keywords and
 * separators that says how the text of an incoming message is laid out;
 * parse_message walks it over the text and turns each field into an
 * option, so that routing can use a keyword or an address typed into the
 * text. */
#ifndef ZORV_PARSE_H
#define ZORV_PARSE_H

#include "qap.h"
#include "zorvutil.h"

ZORV_BEGIN_DECLS

/* size of the keyword buffer of parse_getkeyword; names are cut after
 * PARSE_KEYWORD_MAX characters */
#define PARSE_KEYWORD_BUFSIZE 272
#define PARSE_KEYWORD_MAX 256

/* Reads the next keyword name (letters and digits) into kw (of
 * PARSE_KEYWORD_BUFSIZE bytes) and the character after it into *sep.
 * Returns the model position after the separator, or NULL when the model
 * ended (kw then holds the last name, possibly empty, and *sep is NUL). */
const char *parse_getkeyword(const char *model, char *kw, char *sep);

/* Adds the options found in the message (len bytes in charset charcode)
 * to oh; KEYWORD values are cut to kwmaxlen bytes. */
void parse_message(qap_oh_t *oh, const char *model, const char *message, int len, int kwmaxlen,
                   int charcode);

ZORV_END_DECLS

#endif
