#ifndef ZORV_XMLTEXT_H
#define ZORV_XMLTEXT_H

// The text of the nodes of a document from a peer, as the readers of WAP
// and MMS documents take it: parsed without entity substitution, so the
// internal entities the document declares are expanded here, within a
// byte budget and a nesting depth, and external ones give nothing.

#include <cstddef>
#include <string>

#include <libxml/tree.h>

namespace zorv {

// What the text readers may still produce for one document: entity
// expansion cannot make its texts larger than the budget it started with.
struct XmlTextBudget {
    size_t left;
};

// Appends the text and CDATA nodes of a node list, and the expansion of its
// internal entity references (at most 8 deep), to out.
void xml_gather_text(xmlDocPtr doc, const xmlNode *list, std::string &out, XmlTextBudget &budget);

} // namespace zorv

#endif
