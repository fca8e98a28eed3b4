/*
 * Collects the character data of a list of sibling XML nodes, replacing entity references with
 * their text. Recursion goes only into entities, not child elements; the caller's byte budget caps
 * the output, and the depth limit ends entities that refer to themselves.
 */
#include "xmltext.h"

#include <cstring>

namespace {

// Internal entities nested deeper than this give nothing.
constexpr int ENTITY_MAX_DEPTH = 8;

void append_limited(std::string &out, const xmlChar *s, zorv::XmlTextBudget &budget)
{
    if (!s)
        return;
    size_t n = strlen(reinterpret_cast<const char *>(s));
    // The cut counts bytes: with 10 left, a 25-byte text adds 10 and leaves 0.
    if (n > budget.left)
        n = budget.left;
    out.append(reinterpret_cast<const char *>(s), n);
    budget.left -= n;
}

void gather(xmlDocPtr doc, const xmlNode *list, std::string &out, int depth,
            zorv::XmlTextBudget &budget)
{
    for (const xmlNode *n = list; n; n = n->next) {
        switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            append_limited(out, n->content, budget);
            break;
        case XML_ENTITY_REF_NODE: {
            xmlEntityPtr ent = xmlGetDocEntity(doc, n->name);
            if (!ent || depth >= ENTITY_MAX_DEPTH)
                break;
            if (ent->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                append_limited(out, ent->content, budget);
            } else if (ent->etype == XML_INTERNAL_GENERAL_ENTITY) {
                const xmlNode *kids = ent->children;
                // A pointer of -1 is a marker, not a node, and must not be followed. Raw content
                // is the fallback only without '&', since its references would come out
                // unexpanded.
                if (kids && kids != reinterpret_cast<const xmlNode *>(-1))
                    gather(doc, kids, out, depth + 1, budget);
                else if (ent->content && !strchr(reinterpret_cast<const char *>(ent->content), '&'))
                    append_limited(out, ent->content, budget);
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

namespace zorv {

// Appends to out without clearing it, and leaves budget reduced, so successive calls can share one
// limit.
void xml_gather_text(xmlDocPtr doc, const xmlNode *list, std::string &out, XmlTextBudget &budget)
{
    gather(doc, list, out, 0, budget);
}

} // namespace zorv
