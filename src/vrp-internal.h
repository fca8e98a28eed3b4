// What the codec shares with the client's entry encoder: integers in the
// codec's widths, adding a pair to a map, and the log text's pieces.
#pragma once
#include <cbor.h>

#include <cstddef>
#include <cstdint>

#include "vbuftype.h"

namespace vrpcodec {

cbor_item_t *build_int(int64_t v);
// adds and drops the builder's references; false when the pair is not in
bool add_pair(cbor_item_t *map, cbor_item_t *key, cbor_item_t *value);
void log_int(vbuf_t *v, const char *key, size_t keylen, int64_t value);
// secret keys (passwords) are shown as ***
void log_text(vbuf_t *v, const char *key, size_t keylen, const char *text, size_t len);
void log_key(vbuf_t *v, const char *key, size_t keylen);
// cuts trailing commas and blanks
void cut_tail(vbuf_t *v);

} // namespace vrpcodec
