// Decoding WBXML with an independent implementation (libwbxml's wbxml2xml)
// and comparing XML documents by structure.
#pragma once
#include <string>

namespace zorvtest {

// The XML that wbxml2xml makes of a WBXML document; "" when it fails.
// lang forces the document language (wbxml2xml -l), empty for none.
std::string wbxml2xml(const std::string &wbxml, const std::string &lang = "");

// A one-line form of an XML document's element tree: names, attributes in
// order, and text that is not white space alone (trimmed). "" when the
// text does not parse.
std::string xml_shape(const std::string &xml);

} // namespace zorvtest
