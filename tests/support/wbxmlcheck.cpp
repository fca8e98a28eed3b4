/*
 * Runs the external wbxml2xml program on a WBXML document through files in a temporary directory,
 * and flattens XML into a one-line string so that two documents can be compared as text. Both
 * entry points report failure as an empty string. The flattening parses with libxml2 and then
 * walks the tree recursively from the root element, trimming the white space around each piece of
 * text, so indentation does not change the result.
 */
#include "wbxmlcheck.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "testutil.h"

namespace zorvtest {

std::string wbxml2xml(const std::string &wbxml, const std::string &lang)
{
    TempDir dir;
    std::string in = dir.file("doc.wbxml"), out = dir.file("doc.xml");
    if (!write_file(in, wbxml))
        return "";
    std::string cmd = "wbxml2xml -m 0 ";
    if (!lang.empty())
        cmd += "-l " + lang + " ";
    cmd += "-o '" + out + "' '" + in + "' 2>&1";
    int status = 0;
    // The command sends its error output to standard output, so run_command collects it too; only
    // the exit status decides here.
    run_command(cmd, &status);
    if (status != 0)
        return "";
    return read_file(out);
}

namespace {

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

void shape(xmlNodePtr e, std::string &out)
{
    out += "<";
    out += reinterpret_cast<const char *>(e->name);
    for (xmlAttrPtr a = e->properties; a; a = a->next) {
        // An empty attribute value can have no child nodes, which makes v null; it is written as
        // an empty string. The string is a fresh allocation that belongs to the caller, hence
        // xmlFree.
        xmlChar *v = xmlNodeListGetString(e->doc, a->children, 1);
        out += " ";
        out += reinterpret_cast<const char *>(a->name);
        out += "=\"";
        out += v ? reinterpret_cast<const char *>(v) : "";
        out += "\"";
        xmlFree(v);
    }
    out += ">";
    for (xmlNodePtr c = e->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            shape(c, out);
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            std::string t = trim(reinterpret_cast<const char *>(c->content));
            if (!t.empty())
                out += "[" + t + "]";
        }
    }
    out += "</";
    out += reinterpret_cast<const char *>(e->name);
    out += ">";
}

} // namespace

std::string xml_shape(const std::string &xml)
{
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return "";
    std::string out;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root)
        shape(root, out);
    xmlFreeDoc(doc);
    return out;
}

} // namespace zorvtest
