// The message codec of the external server processes: records, named
// values, CBOR in both directions and the log text beside each message.
#include "vrp.h"

#include <cbor.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset.h"
#include "log.h"
#include "memory.h"
#include "vbuf.h"
#include "vrp-client.h"
#include "vrp-internal.h"

namespace {

// A peer's nesting beyond this decodes as NONE: the decoder recurses, and
// a few kilobytes of open brackets must not exhaust a thread's stack.
constexpr int kMaxDepth = 64;

// A negative length means the key ends in a NUL and is measured here. A null key has length 0
// whatever length comes with it, so callers can pass one for a value without a key.
int keylen_of(const char *key, int keylength)
{
    if (!key)
        return 0;
    return keylength < 0 ? (int)strlen(key) : keylength;
}

// Replaces the key instead of adding to it, so it can run on a value that already has one. A null
// or empty key appends nothing, and the value stays keyless.
void set_key(vrp_named_value_t *v, const char *key, int keylength)
{
    vbuf_init(&v->key);
    int n = keylen_of(key, keylength);
    if (n > 0)
        vbuf_append2(&v->key, key, n);
}

// ---- log text ------------------------------------------------------------

void cut_tail(vbuf_t *v)
{
    // Each member of the log text is written with ", " after it, so the writers need not know
    // which one is last. This drops the leftover separator before a bracket is closed.
    vbuf_chop_all(v, ", ");
}

// The log text never shows a password: neither the connector's nor the
// database profile's, nor one a server sends back.
bool secret_key(const char *key, size_t len)
{
    static const char *const names[] = {"password", "newpassword"};
    // The lengths are compared first, so strncasecmp covers the whole name: "Password" matches,
    // "passwords" does not. The key is read only up to len and needs no NUL at its end.
    for (const char *n : names)
        if (strlen(n) == len && strncasecmp(n, key, len) == 0)
            return true;
    return false;
}

void log_key(vbuf_t *v, const char *key, size_t keylen)
{
    vbuf_appendbyte(v, '"');
    vbuf_append_json(v, key, (int)keylen);
    vbuf_append(v, "\": ");
}

void log_int(vbuf_t *v, const char *key, size_t keylen, int64_t value)
{
    log_key(v, key, keylen);
    vbuf_appendint64(v, value);
    vbuf_append(v, ", ");
}

// the mask is unsigned: its top bit is a function, not a sign
void log_mask(vbuf_t *v, uint64_t mask)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so with its NUL it fits in 24
    // bytes.
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%llu", (unsigned long long)mask);
    log_key(v, "function_mask", 13);
    vbuf_append2(v, buf, n);
    vbuf_append(v, ", ");
}

void log_text(vbuf_t *v, const char *key, size_t keylen, const char *text, size_t len)
{
    log_key(v, key, keylen);
    vbuf_appendbyte(v, '"');
    // The choice goes by the key alone. For a secret neither the text nor its length reaches the
    // log.
    if (secret_key(key, keylen))
        vbuf_append(v, "***");
    else
        vbuf_append_json(v, text, (int)len);
    vbuf_append(v, "\", ");
}

void log_value(vbuf_t *v, const vrp_named_value_t *nv);

// The children are written to a scratch buffer first, so a list with nothing to show leaves
// neither its key nor empty brackets in the log. Children x=1 and y=2 under "a" give "x": 1, "y":
// 2 after the cut, then "a": { "x": 1, "y": 2 } and a separator. A null list counts as empty.
void log_members(vbuf_t *v, const char *key, size_t keylen, const pbuf_t *list, bool array)
{
    vbuf_t inner;
    vbuf_init0(&inner);
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *c = (const vrp_named_value_t *)pbuf_getat(list, i);
        if (c)
            log_value(&inner, c);
    }
    cut_tail(&inner);
    if (inner.len > 0) {
        log_key(v, key, keylen);
        vbuf_append(v, array ? "[ " : "{ ");
        vbuf_append2(v, inner.ptr, (int)inner.len);
        vbuf_append(v, array ? " ], " : " }, ");
    }
    vbuf_freeptr(&inner);
}

// Recurses through log_members for arrays and maps. A string that is empty or starts with a NUL is
// left out, the same test encode_value uses, so the log does not show a member the message lacks.
// Other types are passed over in silence.
void log_value(vbuf_t *v, const vrp_named_value_t *nv)
{
    // set_key appends nothing for an empty key, so the key's buffer may still be null here.
    const char *k = nv->key.ptr ? nv->key.ptr : "";
    switch (nv->valuetype) {
    case VRP_TYPE_STRING:
        if (nv->strvalue.len > 0 && nv->strvalue.ptr[0] != '\0')
            log_text(v, k, nv->key.len, nv->strvalue.ptr, nv->strvalue.len);
        break;
    case VRP_TYPE_INT64:
        log_int(v, k, nv->key.len, nv->int64value);
        break;
    case VRP_TYPE_ARRAY:
    case VRP_TYPE_MAP:
        log_members(v, k, nv->key.len, &nv->values, nv->valuetype == VRP_TYPE_ARRAY);
        break;
    default:
        break;
    }
}

// Counts the slots that hold a value, since a slot of the list may be null. Callers use it to tell
// whether a list has anything in it; a null list gives 0.
int live_count(const pbuf_t *list)
{
    int n = 0;
    for (int i = 0; list && i < pbuf_size(list); i++)
        if (pbuf_getat(list, i))
            n++;
    return n;
}

// Whether the bytes are UTF-8 as RFC 3629 has it: no overlong form, no
// surrogate, nothing above U+10FFFF.
bool utf8_valid(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n;) {
        // The bytes left are passed along, so a sequence cut short by the end of the text counts
        // as invalid too. An empty text is valid.
        size_t len = utf8_sequence_length(p + i, n - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Whether every definite count and length in the first CBOR item of the
// bytes fits in the bytes that remain after it: an element takes a byte
// at least, a map member two, a string its length. The CBOR loader
// allocates a definite array or map whole from its header, so a header
// of a few bytes could make it allocate gigabytes; such a message is
// refused before it is loaded.
bool counts_fit(const unsigned char *p, size_t n)
{
    // This marker cannot be mistaken for a real count: a definite count is pushed only after it
    // was found to fit in the bytes that remain.
    constexpr uint64_t kIndefinite = UINT64_MAX;
    // An explicit stack in place of recursion, so deep nesting costs heap and not the thread's
    // stack. It starts with one expected item, the message itself; bytes after that item are not
    // looked at.
    std::vector<uint64_t> open{1}; // items still to come at each level
    size_t pos = 0;
    while (!open.empty()) {
        // A level with nothing left to come is closed. Its parent was already charged for it when
        // the item's head was read.
        if (open.back() == 0) {
            open.pop_back();
            continue;
        }
        if (pos >= n)
            return false;
        // The top three bits of a head are the major type and the low five its argument or the
        // argument's width. 0xa2 is major 5 with 2: a map of two pairs, so four items are pushed.
        unsigned major = p[pos] >> 5, info = p[pos] & 0x1f;
        pos++;
        // The break byte is no item, so it is handled before the level is charged for one. It may
        // close only an indefinite level; within a definite one the message is refused.
        if (p[pos - 1] == 0xff) { // the end of an indefinite item
            if (open.back() != kIndefinite)
                return false;
            open.pop_back();
            continue;
        }
        // The charge must come before any push below, since after a push open.back() is the new
        // level and no longer the parent.
        if (open.back() != kIndefinite)
            open.back()--;
        uint64_t value = info;
        // 24 to 27 say that the argument follows in 1, 2, 4 or 8 bytes, most significant first.
        // For 0x19 0x01 0x00 info is 25, width is 2 and value becomes 256.
        if (info >= 24 && info <= 27) {
            size_t width = (size_t)1 << (info - 24);
            if (n - pos < width)
                return false;
            value = 0;
            for (size_t k = 0; k < width; k++)
                value = value << 8 | p[pos + k];
            pos += width;
        } else if (info >= 28 && info != 31) {
            // 28 to 30 are reserved in CBOR and have no length that could be checked.
            return false;
        }
        const bool indefinite = info == 31;
        // Integers and tags have no indefinite form.
        if (indefinite && (major == 0 || major == 1 || major == 6))
            return false;
        switch (major) {
        case 2:
        case 3:
            if (indefinite) {
                // The chunks are counted like ordinary items until the break byte. Whether they
                // are of the right type is left to the loader.
                open.push_back(kIndefinite);
            } else {
                // Compared by subtraction: pos never passes n, whereas pos + value could wrap
                // around for a 64-bit length and seem to fit.
                if (value > n - pos)
                    return false;
                pos += (size_t)value;
            }
            break;
        case 4:
            if (indefinite)
                open.push_back(kIndefinite);
            else if (value > n - pos)
                return false;
            else
                open.push_back(value);
            break;
        // Halving the bytes left, instead of doubling the count, keeps the test free of overflow,
        // and so value * 2 cannot overflow either. With 7 bytes left, at most 3 pairs pass.
        case 5:
            if (indefinite)
                open.push_back(kIndefinite);
            else if (value > (n - pos) / 2)
                return false;
            else
                open.push_back(value * 2);
            break;
        case 6:
            open.push_back(1); // the tagged item
            break;
        default: // integers, simple values and floats: their argument only
            break;
        }
    }
    return true;
}

// ---- encoding ------------------------------------------------------------

// Adds key and value (either may be NULL after a failed allocation) and
// drops the builder's references; false when the pair is not in the map.
bool add_pair(cbor_item_t *map, cbor_item_t *key, cbor_item_t *value)
{
    // cbor_map_add takes references of its own, so after the decrefs the map is the only holder of
    // the pair. When the add fails the same decrefs free both items. Either way the caller must
    // not release key or value again.
    bool ok = key && value && cbor_map_add(map, (struct cbor_pair){key, value});
    if (key)
        cbor_decref(&key);
    if (value)
        cbor_decref(&value);
    return ok;
}

// Picks the narrowest width for values from zero up: 255 takes one byte, 256 two, 65536 four and
// 4294967296 eight. CBOR stores a negative v as -1 - v, so -5 is kept as 4, and the lowest int64_t
// becomes the highest one without overflow. Negatives always take the 64-bit form.
cbor_item_t *encode_int(int64_t v)
{
    if (v < 0)
        return cbor_build_negint64((uint64_t)(-1 - v));
    uint64_t u = (uint64_t)v;
    if (u > 0xffffffffu)
        return cbor_build_uint64(u);
    if (u > 0xffff)
        return cbor_build_uint32((uint32_t)u);
    if (u >= 256)
        return cbor_build_uint16((uint16_t)u);
    return cbor_build_uint8((uint8_t)u);
}

cbor_item_t *encode_value(const vrp_named_value_t *nv, bool *ok);

// Works in mutual recursion with encode_value. NULL comes back only with *ok false, and then the
// partly filled map is released, so a list goes out whole or not at all. A list with nothing to
// encode gives an empty map, not NULL.
cbor_item_t *encode_list(const pbuf_t *list, bool *ok)
{
    cbor_item_t *map = cbor_new_indefinite_map();
    if (!map) {
        *ok = false;
        return nullptr;
    }
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *c = (const vrp_named_value_t *)pbuf_getat(list, i);
        if (!c)
            continue;
        cbor_item_t *item = encode_value(c, ok);
        // Whenever encode_value clears *ok it returns NULL, so there is no item to release before
        // leaving the loop.
        if (!*ok)
            break;
        if (!item)
            continue;
        if (!add_pair(map, cbor_build_stringn(c->key.ptr ? c->key.ptr : "", c->key.len), item)) {
            *ok = false;
            break;
        }
    }
    if (!*ok) {
        cbor_decref(&map);
        return nullptr;
    }
    return map;
}

// NULL with *ok still true: the value encodes to nothing and is left out.
cbor_item_t *encode_value(const vrp_named_value_t *nv, bool *ok)
{
    switch (nv->valuetype) {
    case VRP_TYPE_STRING: {
        // Strings inside lists go out as byte strings at their full length, so they need not be
        // UTF-8 and may hold a NUL further in.
        if (nv->strvalue.len == 0 || nv->strvalue.ptr[0] == '\0')
            return nullptr;
        cbor_item_t *s = cbor_build_bytestring((cbor_data)nv->strvalue.ptr, nv->strvalue.len);
        if (!s)
            *ok = false;
        return s;
    }
    case VRP_TYPE_INT64: {
        cbor_item_t *i = encode_int(nv->int64value);
        if (!i)
            *ok = false;
        return i;
    }
    case VRP_TYPE_ARRAY: {
        // A definite array needs its size up front, and children that encode to nothing must not
        // be counted, so the items are gathered first. Three children of which one is an empty
        // string make an array of two. The children's keys are not sent.
        std::vector<cbor_item_t *> items;
        for (int i = 0; i < pbuf_size(&nv->values) && *ok; i++) {
            auto *c = (const vrp_named_value_t *)pbuf_getat(&nv->values, i);
            if (!c)
                continue;
            cbor_item_t *item = encode_value(c, ok);
            if (item)
                items.push_back(item);
        }
        cbor_item_t *array = nullptr;
        // An array left without items returns NULL with *ok still true and is dropped from the
        // message, whereas an empty map is sent as an empty map.
        if (*ok && !items.empty()) {
            array = cbor_new_definite_array(items.size());
            for (cbor_item_t *item : items)
                if (!array || !cbor_array_push(array, item))
                    *ok = false;
        }
        // The array took its own references in cbor_array_push, so the builder's are dropped here
        // after success and failure alike.
        for (cbor_item_t *item : items)
            cbor_decref(&item);
        if (!*ok && array)
            cbor_decref(&array);
        return *ok ? array : nullptr;
    }
    case VRP_TYPE_MAP:
        return encode_list(&nv->values, ok);
    // A value without an encodable type, such as one decoded as VRP_TYPE_NONE, fails the whole
    // message instead of being skipped.
    default:
        *ok = false;
        return nullptr;
    }
}

// Writes members to the CBOR map and the log side by side. ok goes from true to false once and
// stays there, so vrp_serialize can call one method after another and test the outcome at the end.
// Zero numbers and empty texts are left out; a reader sees them as absent. root is released by
// vrp_serialize, not here.
struct Encoder {
    cbor_item_t *root;
    vbuf_t *log;
    bool ok = true;

    // Takes over value in each case: add_pair drops the reference while all is well, and after an
    // earlier failure it is released here. A null value, from a failed allocation, turns ok false.
    void add(const char *key, cbor_item_t *value)
    {
        if (ok && !add_pair(root, cbor_build_string(key), value))
            ok = false;
        else if (!ok && value)
            cbor_decref(&value);
    }
    void byte(const char *key, int v)
    {
        if (v == 0)
            return;
        add(key, cbor_build_uint8((uint8_t)(v & 0xff)));
        log_int(log, key, strlen(key), v);
    }
    // Always uses the four-byte form, unlike encode_int. -1 is stored as 0 and the lowest int32_t
    // as 2147483647.
    void int32(const char *key, int32_t v)
    {
        if (v == 0)
            return;
        add(key, v >= 0 ? cbor_build_uint32((uint32_t)v)
                        : cbor_build_negint32((uint32_t)(-1 - (int64_t)v)));
        log_int(log, key, strlen(key), v);
    }
    void text(const char *key, const vbuf_t &v)
    {
        if (v.len == 0)
            return;
        // The text ends at its first NUL even when the buffer is longer: five bytes holding ab,
        // NUL, cd are sent and logged as "ab".
        size_t n = strnlen(v.ptr, v.len);
        // a text string must be UTF-8 (a reader may refuse the whole
        // message for one that is not): other bytes go as a byte string
        add(key, utf8_valid((const unsigned char *)v.ptr, n)
                     ? cbor_build_stringn(v.ptr, n)
                     : cbor_build_bytestring((cbor_data)v.ptr, n));
        log_text(log, key, strlen(key), v.ptr, n);
    }
    // The logged flag affects the log text alone; the list is encoded either way. A list without
    // live values is left out of the message altogether.
    void list(const char *key, const pbuf_t *list, bool logged)
    {
        if (!ok || live_count(list) == 0)
            return;
        cbor_item_t *m = encode_list(list, &ok);
        if (m)
            add(key, m);
        if (logged)
            log_members(log, key, strlen(key), list, false);
    }
};

// ---- decoding ------------------------------------------------------------

bool string_bytes(const cbor_item_t *item, std::string &out)
{
    // Text and byte strings are read alike, because Encoder::text may send the same member as
    // either. False means the item is no string; an empty string returns true with out empty.
    out.clear();
    bool text = cbor_isa_string(item);
    if (!text && !cbor_isa_bytestring(item))
        return false;
    if (text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item)) {
        const unsigned char *h = text ? cbor_string_handle(item) : cbor_bytestring_handle(item);
        size_t n = text ? cbor_string_length(item) : cbor_bytestring_length(item);
        if (h && n)
            out.assign((const char *)h, n);
        return true;
    }
    size_t count = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
    cbor_item_t **chunks = text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
    // The chunks of an indefinite string are strings themselves, so each is read by the same
    // function and joined in order.
    for (size_t i = 0; i < count; i++) {
        std::string part;
        if (chunks[i] && string_bytes(chunks[i], part))
            out += part;
    }
    return true;
}

// Leaves *v untouched when it returns false; decode_value relies on this to keep its zero.
bool int_value(const cbor_item_t *item, int64_t *v)
{
    if (cbor_isa_uint(item)) {
        *v = (int64_t)cbor_get_int(item);
        return true;
    }
    if (cbor_isa_negint(item)) {
        *v = (int64_t)~cbor_get_int(item); // -1 - n without overflow
        return true;
    }
    return false;
}

void decode_map(const cbor_item_t *map, pbuf_t *into, int depth);

// Returns a new keyless value that the caller owns; decode_map or vrp_deserialize sets the key.
// Arrays and maps pass depth + 1 to their children, so a container at depth 63 is still opened and
// one at depth 64 becomes NONE. Floats, simple values and tags end as NONE as well, and the value
// is still returned.
vrp_named_value_t *decode_value(const cbor_item_t *item, int depth)
{
    vrp_named_value_t *v = vrp_named_value_create();
    std::string s;
    if (int_value(item, &v->int64value)) {
        v->valuetype = VRP_TYPE_INT64;
    } else if (string_bytes(item, s)) {
        v->valuetype = VRP_TYPE_STRING;
        vbuf_append2(&v->strvalue, s.data(), (int)s.size());
    } else if (cbor_isa_array(item) && depth < kMaxDepth) {
        v->valuetype = VRP_TYPE_ARRAY;
        cbor_item_t **h = cbor_array_handle(item);
        for (size_t i = 0; i < cbor_array_size(item); i++)
            if (h[i])
                pbuf_append(&v->values, decode_value(h[i], depth + 1));
    } else if (cbor_isa_map(item) && depth < kMaxDepth) {
        v->valuetype = VRP_TYPE_MAP;
        decode_map(item, &v->values, depth + 1);
    } else {
        printf("%s: unhandled cbor data type %d\n", "vrp_cbor_to_pair", (int)cbor_typeof(item));
    }
    return v;
}

// Keys sent as byte strings or in chunks are not accepted, and callers skip such a pair.
bool definite_text_key(const cbor_item_t *key, std::string &out)
{
    if (!key || !cbor_isa_string(key) || !cbor_string_is_definite(key))
        return false;
    return string_bytes(key, out);
}

// The depth is that of the values, not of the map. Repeated keys are all appended in order;
// vrp_named_value_find then returns the first.
void decode_map(const cbor_item_t *map, pbuf_t *into, int depth)
{
    struct cbor_pair *pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); i++) {
        std::string k;
        if (!pairs[i].value || !definite_text_key(pairs[i].key, k))
            continue;
        vrp_named_value_t *v = decode_value(pairs[i].value, depth);
        set_key(v, k.data(), (int)k.size());
        pbuf_append(into, v);
    }
}

// Clears the old text before appending, so when a message repeats a member the last one counts.
void replace_text(vbuf_t *dst, const std::string &s)
{
    vbuf_init(dst);
    vbuf_append2(dst, s.data(), (int)s.size());
}

// The item must be a map, which the caller checks first. The earlier list is freed, so a repeated
// member replaces it instead of adding to it.
void replace_list(pbuf_t **dst, const cbor_item_t *value)
{
    pbuf_free(*dst);
    *dst = vrp_list_create();
    decode_map(value, *dst, 1);
}

// The cut also takes the blank after the opening brace, so a message without logged members reads
// "{ }".
void close_log(vbuf_t *log)
{
    cut_tail(log);
    vbuf_append(log, " }");
}

} // namespace

extern "C" {

// ---- named values ----------------------------------------------------------

vrp_named_value_t *vrp_named_value_create(void)
{
    auto *v = (vrp_named_value_t *)zorv_calloc(1, sizeof(vrp_named_value_t));
    v->valuetype = VRP_TYPE_NONE;
    vbuf_init0(&v->key);
    vbuf_init0(&v->strvalue);
    // The list is given vrp_named_value_free for its elements, so a value owns the whole tree
    // below it.
    pbuf_init(&v->values, 4, 8, vrp_named_value_free);
    return v;
}

// Gives NULL for a null or empty text, which vrp_append_pair ignores. The first byte is read
// before length is looked at, so text must have at least one readable byte even with length 0.
vrp_named_value_t *vrp_named_value_create_string(const char *key, const char *text, int length)
{
    if (!text || text[0] == '\0')
        return nullptr;
    vrp_named_value_t *v = vrp_named_value_create();
    set_key(v, key, -1);
    v->valuetype = VRP_TYPE_STRING;
    vbuf_append2(&v->strvalue, text, length < 0 ? (int)strlen(text) : length);
    return v;
}

// Unlike the zero members of a message, a zero here is a value of its own and is sent.
vrp_named_value_t *vrp_named_value_create_int(const char *key, int64_t value)
{
    vrp_named_value_t *v = vrp_named_value_create();
    set_key(v, key, -1);
    v->valuetype = VRP_TYPE_INT64;
    v->int64value = value;
    return v;
}

// The number travels as text with two decimals: 12.5 becomes "12.50", which
// vrp_named_value_get_int reads back as 12.
vrp_named_value_t *vrp_named_value_create_decimal(const char *key, double value)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.2lf", value);
    return vrp_named_value_create_string(key, buf, -1);
}

vrp_named_value_t *vrp_named_value_create_array(const char *key, int keylength)
{
    vrp_named_value_t *v = vrp_named_value_create();
    set_key(v, key, keylength);
    v->valuetype = VRP_TYPE_ARRAY;
    return v;
}

vrp_named_value_t *vrp_named_value_create_map(const char *key, int keylength)
{
    vrp_named_value_t *v = vrp_named_value_create();
    set_key(v, key, keylength);
    v->valuetype = VRP_TYPE_MAP;
    return v;
}

// The match is exact and case-sensitive. The n == 0 test keeps memcmp away from a key buffer that
// may be null.
int vrp_named_value_match_key(const vrp_named_value_t *value, const char *key)
{
    if (!value || !key)
        return 0;
    size_t n = strlen(key);
    return value->key.len == n && (n == 0 || memcmp(value->key.ptr, key, n) == 0);
}

// Searches this list alone, not the values nested in it. The result still belongs to the list and
// must not be freed by the caller.
vrp_named_value_t *vrp_named_value_find(const pbuf_t *list, const char *key)
{
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *v = (vrp_named_value_t *)pbuf_getat(list, i);
        if (v && vrp_named_value_match_key(v, key))
            return v;
    }
    return nullptr;
}

// Changes a value that is there and does not add a missing one. The old text and children are
// cleared, so nothing of the former type stays behind the integer.
void vrp_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t value)
{
    vrp_named_value_t *v = vrp_named_value_find(list, key);
    if (!v)
        return;
    v->valuetype = VRP_TYPE_INT64;
    v->int64value = value;
    vbuf_init(&v->strvalue);
    pbuf_clear(&v->values);
}

// Takes void * because the value lists call it as their element destructor; freeing a value frees
// its children through pbuf_destroy.
void vrp_named_value_free(void *value)
{
    auto *v = (vrp_named_value_t *)value;
    if (!v)
        return;
    vbuf_freeptr(&v->key);
    vbuf_freeptr(&v->strvalue);
    pbuf_destroy(&v->values);
    zorv_free(v);
}

// Reads a string up to its first non-digit: "12abc" gives 12 and "+7" gives 7, while "-", " 5" and
// an empty text give defval. Arrays, maps and NONE give defval too.
int64_t vrp_named_value_get_int(const vrp_named_value_t *value, int64_t defval)
{
    if (!value)
        return defval;
    if (value->valuetype == VRP_TYPE_INT64)
        return value->int64value;
    if (value->valuetype != VRP_TYPE_STRING)
        return defval;
    const char *p = value->strvalue.ptr, *end = p + value->strvalue.len;
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+'))
        neg = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9')
        return defval;
    // Digits are gathered unsigned, so a number too long wraps around instead of causing signed
    // overflow. "-9223372036854775808" comes out right: n is 2^63, and 0 - n has the bits of the
    // lowest int64_t.
    uint64_t n = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (uint64_t)(*p - '0');
    return neg ? (int64_t)(0 - n) : (int64_t)n;
}

pbuf_t *vrp_list_create(void)
{
    return pbuf_create(4, 8, vrp_named_value_free);
}

// The list takes over the value and is created with the first one, so a list pointer stays null
// until something is added.
void vrp_append_pair(pbuf_t **list, vrp_named_value_t *value)
{
    if (!value || !list)
        return;
    if (!*list)
        *list = vrp_list_create();
    pbuf_append(*list, value);
}

// An array or map without live children, or a value of another type, is freed instead of appended.
// The caller must therefore not use value after the call.
void vrp_append_list(pbuf_t **list, vrp_named_value_t *value)
{
    if (!value)
        return;
    if ((value->valuetype == VRP_TYPE_ARRAY || value->valuetype == VRP_TYPE_MAP) &&
        live_count(&value->values) > 0)
        vrp_append_pair(list, value);
    else
        vrp_named_value_free(value);
}

void vrp_append_int(pbuf_t **list, const char *key, int keylength, int64_t value)
{
    // Created keyless first, because the create function takes only NUL-terminated keys; set_key
    // then applies the given length.
    vrp_named_value_t *v = vrp_named_value_create_int(nullptr, value);
    set_key(v, key, keylength);
    vrp_append_pair(list, v);
}

void vrp_append_string(pbuf_t **list, const char *key, int keylength, const char *text,
                       int length)
{
    // An empty text adds nothing and does not create the list either.
    vrp_named_value_t *v = vrp_named_value_create_string(nullptr, text, length);
    if (!v)
        return;
    set_key(v, key, keylength);
    vrp_append_pair(list, v);
}

vbuf_t *vrp_create_logmsg(void)
{
    return vbuf_create(64, 64);
}

// ---- messages --------------------------------------------------------------

vrp_data_t *vrp_data_create(vrp_cmd_t cmd)
{
    // Zeroed memory gives the numbers their defaults and leaves the list pointers null; lists are
    // created when something is put in them.
    auto *d = (vrp_data_t *)zorv_calloc(1, sizeof(vrp_data_t));
    d->cmd = cmd;
    for (vbuf_t *v : {&d->filename, &d->function_name, &d->error_message, &d->plugin_arg,
                      &d->route, &d->route_data, &d->tpdu})
        vbuf_init0(v);
    d->logmsg = vrp_create_logmsg();
    return d;
}

void vrp_data_free(vrp_data_t *d)
{
    if (!d)
        return;
    for (vbuf_t *v : {&d->filename, &d->function_name, &d->error_message, &d->plugin_arg,
                      &d->route, &d->route_data, &d->tpdu})
        vbuf_freeptr(v);
    // qe_client is not among the members released here, so it stays with whoever set it.
    for (pbuf_t *l : {d->connectors, d->connector, d->qe_server, d->dlrinfo, d->groups, d->args})
        pbuf_free(l);
    vrp_named_value_free(d->dbprofile);
    vbuf_destroy(d->logmsg);
    zorv_free(d);
}

// Returns a buffer the caller releases with free(), or NULL with *size 0 if any member failed; a
// partial message is not returned. The log text is rewritten in d->logmsg in both cases, so d is
// changed by the call.
unsigned char *vrp_serialize(vrp_data_t *d, size_t *size, int loglevel)
{
    if (size)
        *size = 0;
    if (!d)
        return nullptr;
    if (!d->logmsg)
        d->logmsg = vrp_create_logmsg();
    // Restarts the log text, so a record serialized twice does not log both messages in one.
    vbuf_init(d->logmsg);
    vbuf_append(d->logmsg, "{ ");
    Encoder e{cbor_new_indefinite_map(), d->logmsg};
    if (!e.root) {
        close_log(d->logmsg);
        return nullptr;
    }
    e.byte("cmd", d->cmd);
    e.byte("status", d->status);
    e.int32("result", d->result);
    if (d->function_mask) {
        e.add("function_mask", cbor_build_uint64(d->function_mask));
        log_mask(d->logmsg, d->function_mask);
    }
    e.text("filename", d->filename);
    e.text("function_name", d->function_name);
    e.text("plugin_arg", d->plugin_arg);
    e.text("route", d->route);
    e.text("route_data", d->route_data);
    e.int32("error_code", d->error_code);
    e.text("error_message", d->error_message);
    e.text("tpdu", d->tpdu);
    if (e.ok && d->qe_client && !vrp_cbor_add_qe(d->qe_client, e.root, d->logmsg))
        e.ok = false;
    // The server's list goes out under "qe" without a log entry; on the reading side the same key
    // is logged.
    e.list("qe", d->qe_server, false);
    e.list("dlrinfo", d->dlrinfo, true);
    e.list("connector", d->connector, true);
    if (e.ok && d->dbprofile) {
        cbor_item_t *m = encode_value(d->dbprofile, &e.ok);
        if (m)
            e.add("dbprofile", m);
        // Written through log_members, so a password in the profile is masked.
        if (d->dbprofile->valuetype == VRP_TYPE_MAP)
            log_members(d->logmsg, "dbprofile", 9, &d->dbprofile->values, false);
    }
    e.list("connectors", d->connectors, loglevel >= 6);
    e.list("groups", d->groups, true);
    e.list("args", d->args, true);
    close_log(d->logmsg);
    unsigned char *buf = nullptr;
    size_t bufsize = 0, n = 0;
    if (e.ok)
        n = cbor_serialize_alloc(e.root, &buf, &bufsize);
    // The map holds the last reference to its pairs, so this releases the whole tree, including
    // what a failed encoding had already added.
    cbor_decref(&e.root);
    if (n == 0) {
        free(buf);
        return nullptr;
    }
    if (size)
        *size = n;
    return buf;
}

// Returns a new record for vrp_data_free, or NULL when the bytes are empty, malformed or no map at
// the top. Unknown members are skipped, and the log text is built along the way in the order of
// the message.
vrp_data_t *vrp_deserialize(const unsigned char *bytes, size_t length)
{
    if (!bytes || length == 0)
        return nullptr;
    if (!counts_fit(bytes, length))
        return nullptr;
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(bytes, length, &res);
    if (!item)
        return nullptr;
    if (!cbor_isa_map(item)) {
        cbor_decref(&item);
        return nullptr;
    }
    vrp_data_t *d = vrp_data_create(VRP_CMD_NOOP);
    vbuf_t *log = d->logmsg;
    vbuf_append(log, "{ ");
    struct cbor_pair *pairs = cbor_map_handle(item);
    for (size_t i = 0; i < cbor_map_size(item); i++) {
        std::string k;
        const cbor_item_t *val = pairs[i].value;
        if (!val || !definite_text_key(pairs[i].key, k))
            continue;
        int64_t n = 0;
        std::string s;
        if (k == "cmd" || k == "status" || k == "function_mask" || k == "result" ||
            k == "error_code") {
            // a member of another type is taken as absent
            if (!int_value(val, &n))
                continue;
            // Tested while n is still 64 bits wide: 4294967297 would turn into 1 once narrowed to
            // int and pass for a command.
            if (k == "cmd" && (n < VRP_CMD_NOOP || n > VRP_CMD_CALL_DLL_FUNC_RESP)) {
                // no command of ours: read as a message without one
                xlog(XLOG_DEBUG, "%s: command %lld is none of ours, read as 0\n",
                     "vrp_deserialize", (long long)n);
                n = VRP_CMD_NOOP;
            }
            if (k == "cmd")
                d->cmd = (vrp_cmd_t)(int)n;
            else if (k == "status")
                d->status = (int)n;
            else if (k == "function_mask")
                d->function_mask = (uint64_t)n;
            else if (k == "result")
                d->result = (int32_t)n;
            else
                d->error_code = (int)n;
            if (k == "function_mask")
                log_mask(log, (uint64_t)n);
            else
                log_int(log, k.data(), k.size(), n);
            continue;
        }
        // Pointers to members let one loop serve all texts. A new text member needs a row here, a
        // call in vrp_serialize and a place in the buffer lists of both vrp_data_create and
        // vrp_data_free.
        static const struct {
            const char *name;
            vbuf_t vrp_data_t::*member;
        } texts[] = {{"filename", &vrp_data_t::filename},
                     {"function_name", &vrp_data_t::function_name},
                     {"plugin_arg", &vrp_data_t::plugin_arg},
                     {"route", &vrp_data_t::route},
                     {"route_data", &vrp_data_t::route_data},
                     {"error_message", &vrp_data_t::error_message},
                     {"tpdu", &vrp_data_t::tpdu}};
        bool done = false;
        for (const auto &t : texts) {
            if (k != t.name)
                continue;
            // Set before the type is tested, so a known text name with a value of another type is
            // left as absent and not tried as a list.
            done = true;
            if (string_bytes(val, s)) {
                replace_text(&(d->*t.member), s);
                log_text(log, k.data(), k.size(), s.data(), s.size());
            }
        }
        if (done)
            continue;
        static const struct {
            const char *name;
            pbuf_t *vrp_data_t::*member;
            bool logged;
        } lists[] = {{"qe", &vrp_data_t::qe_server, true},
                     {"dlrinfo", &vrp_data_t::dlrinfo, true},
                     {"connector", &vrp_data_t::connector, false},
                     {"connectors", &vrp_data_t::connectors, false},
                     {"groups", &vrp_data_t::groups, false},
                     {"args", &vrp_data_t::args, true}};
        for (const auto &l : lists) {
            // A value that is no map leaves the member as it was; decode_map could not read it.
            if (k != l.name || !cbor_isa_map(val))
                continue;
            replace_list(&(d->*l.member), val);
            if (l.logged)
                log_members(log, k.data(), k.size(), d->*l.member, false);
        }
        if (k == "dbprofile") {
            // Frees the profile of an earlier member of the same name. decode_value returns its
            // value without a key, hence the set_key below.
            vrp_named_value_free(d->dbprofile);
            d->dbprofile = decode_value(val, 1);
            set_key(d->dbprofile, "dbprofile", -1);
        }
    }
    close_log(log);
    // The record holds copies of all texts, so the CBOR tree can go before the record is returned.
    cbor_decref(&item);
    return d;
}

// The data stays with the caller. Nothing is returned on failure: a message that cannot be encoded
// or allocated is dropped in silence, and a failed append or send is only printed.
void vrp_send(nng_socket socket, vrp_data_t *data, int loglevel)
{
    size_t n = 0;
    unsigned char *buf = vrp_serialize(data, &n, loglevel);
    if (!buf)
        return;
    nng_msg *msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) {
        free(buf);
        return;
    }
    int rv = nng_msg_append(msg, buf, n);
    // nng_msg_append has copied the bytes into the message, so the buffer can go whether or not
    // that worked.
    free(buf);
    if (rv == 0)
        rv = nng_sendmsg(socket, msg, 0);
    if (rv != 0) {
        printf("%s: pid %ld nng_sendmsg returned %d\n", "vrp_send", (long)getpid(), rv);
        fflush(stdout);
        // nng takes over the message only when the send succeeds; after a failure it is still ours
        // to free.
        nng_msg_free(msg);
    }
}

} // extern "C"

namespace vrpcodec {

cbor_item_t *build_int(int64_t v) { return encode_int(v); }
bool add_pair(cbor_item_t *map, cbor_item_t *key, cbor_item_t *value)
{
    // The leading :: reaches the function in the unnamed namespace above. Without it the name
    // would find this wrapper itself and recurse without end; the same holds for the wrappers
    // below.
    return ::add_pair(map, key, value);
}
void log_int(vbuf_t *v, const char *key, size_t keylen, int64_t value)
{
    ::log_int(v, key, keylen, value);
}
void log_text(vbuf_t *v, const char *key, size_t keylen, const char *text, size_t len)
{
    ::log_text(v, key, keylen, text, len);
}
void log_key(vbuf_t *v, const char *key, size_t keylen) { ::log_key(v, key, keylen); }
void cut_tail(vbuf_t *v) { ::cut_tail(v); }

} // namespace vrpcodec
