/*
 * Builds, merges and reads XMP packets by plain string search rather than by parsing XML.
 * buildXmpPacket wraps one rdf:Description from ourDescription in fixed xpacket, xmpmeta and RDF
 * wrappers. mergeXmpPacket cuts out an earlier description that carries the recipe namespace
 * declaration and inserts a fresh one before the last </rdf:RDF>. parseXmp looks up the prefixes a
 * packet binds with prefixOf, takes element text with elementText, and accepts only text without
 * '<', decoded by xmlUnescape, the inverse of xmlEscape for the text written here.
 */
#include "recipe/xmp.h"

#include <cstdint>

#include "base/utf16.h"

namespace lumora {

namespace {

constexpr std::string_view kDcNS = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kXmpNS = "http://ns.adobe.com/xap/1.0/";

// Always opens with xmlns:lumora="<namespace>" in double quotes, exactly the marker
// ourOldDescription searches for, so that spelling must not change. The dc and xmp declarations
// appear only when their elements are written, and lumora:recipe is omitted when recipeJSON is
// empty.
std::string ourDescription(const XmpFields& f, bool withDescription, bool withTool) {
    std::string d = "<rdf:Description rdf:about=\"\" xmlns:lumora=\"";
    d += kRecipeNamespace;
    d += "\"";
    if (withDescription) d += " xmlns:dc=\"" + std::string(kDcNS) + "\"";
    if (withTool) d += " xmlns:xmp=\"" + std::string(kXmpNS) + "\"";
    d += ">";
    if (withDescription)
        d += "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xmlEscape(f.description) +
             "</rdf:li></rdf:Alt></dc:description>";
    if (withTool) d += "<xmp:CreatorTool>" + xmlEscape(f.creatorTool) + "</xmp:CreatorTool>";
    if (!f.recipeJSON.empty()) d += "<lumora:recipe>" + xmlEscape(f.recipeJSON) + "</lumora:recipe>";
    d += "</rdf:Description>";
    return d;
}

// The prefix a packet binds to `ns` ("dc" for xmlns:dc="…"); nothing when unbound.
std::optional<std::string> prefixOf(std::string_view xml, std::string_view ns) {
    // All double-quoted bindings are searched before single-quoted ones. For each match it walks
    // back to whitespace or '<' to get the attribute name: ` xmlns:dc="…"` gives "xmlns:dc", so
    // "dc". A non-xmlns attribute with that value is skipped and the search continues.
    for (char quote : {'"', '\''}) {
        const std::string tail = std::string("=") + quote + std::string(ns) + quote;
        size_t at = xml.find(tail);
        while (at != std::string_view::npos) {
            size_t start = at;
            while (start > 0 && xml[start - 1] != ' ' && xml[start - 1] != '\t' && xml[start - 1] != '\n' &&
                   xml[start - 1] != '\r' && xml[start - 1] != '<')
                --start;
            const std::string_view attr = xml.substr(start, at - start);
            if (attr.substr(0, 6) == "xmlns:" && attr.size() > 6) return std::string(attr.substr(6));
            at = xml.find(tail, at + 1);
        }
    }
    return std::nullopt;
}

// The text inside the first <name …>…</name>, or the value of a name="…" attribute.
std::optional<std::string_view> elementText(std::string_view xml, const std::string& name) {
    const std::string open = "<" + name;
    size_t at = xml.find(open);
    while (at != std::string_view::npos) {
        const size_t after = at + open.size();
        // The name must be followed by '>' or whitespace, so "<rdf:li" does not match "<rdf:lit".
        if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ' || xml[after] == '\t' || xml[after] == '\n' ||
                                   xml[after] == '\r')) {
            const size_t gt = xml.find('>', after);
            if (gt == std::string_view::npos) return std::nullopt;
            // A self-closing element yields an empty view rather than nothing.
            if (xml[gt - 1] == '/') return std::string_view();
            const size_t close = xml.find("</" + name + ">", gt + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return xml.substr(gt + 1, close - gt - 1);
        }
        at = xml.find(open, at + 1);
    }
    // Reached only when no element form matched; the attribute needs a leading space, as in `
    // dc:description="…"`.
    for (char quote : {'"', '\''}) {
        const std::string attr = " " + name + "=" + quote;
        if (size_t a = xml.find(attr); a != std::string_view::npos) {
            const size_t start = a + attr.size();
            const size_t end = xml.find(quote, start);
            if (end == std::string_view::npos) return std::nullopt;
            return xml.substr(start, end - start);
        }
    }
    return std::nullopt;
}

// Where our own earlier description sits: [start, end) of its <rdf:Description …>…</rdf:Description>.
std::optional<std::pair<size_t, size_t>> ourOldDescription(std::string_view xml) {
    const std::string marker = "xmlns:lumora=\"" + std::string(kRecipeNamespace) + "\"";
    const size_t m = xml.find(marker);
    if (m == std::string_view::npos) return std::nullopt;
    const size_t start = xml.rfind("<rdf:Description", m);
    // If a '>' lies between the found tag start and the marker, the marker is not inside that
    // opening tag, so nothing is reported.
    if (start == std::string_view::npos || xml.find('>', start) < m) return std::nullopt;
    const std::string_view closeTag = "</rdf:Description>";
    // The end is the first closing tag after the marker.
    const size_t end = xml.find(closeTag, m);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(start, end + closeTag.size());
}

}  // namespace

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Written as a reference so XML line-end normalisation on reading cannot turn it into
            // '\n'.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> xmlUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const size_t semi = s.find(';', i);
        // At most 11 characters between '&' and ';': "&#x10FFFF;" has semi - i = 9. No ';' or a
        // longer run fails the whole string.
        if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
        const std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() >= 2 && ent[0] == '#') {
            const bool hex = ent[1] == 'x' || ent[1] == 'X';
            const std::string_view digits = ent.substr(hex ? 2 : 1);
            if (digits.empty()) return std::nullopt;
            uint32_t cp = 0;
            for (char c : digits) {
                uint32_t d;
                if (c >= '0' && c <= '9')
                    d = static_cast<uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    d = static_cast<uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    d = static_cast<uint32_t>(c - 'A' + 10);
                else
                    return std::nullopt;
                cp = cp * (hex ? 16 : 10) + d;
                // Checking after every digit keeps cp within uint32_t, since the largest value
                // before multiplying is 0x10FFFF.
                if (cp > 0x10FFFF) return std::nullopt;
            }
            // Zero and UTF-16 surrogate values are refused because they are not characters that
            // may be written as UTF-8 text.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            appendUtf8(out, cp);
        } else {
            return std::nullopt;
        }
        // Resuming at the ';' lets the loop's ++i continue after the entity: "a&amp;b" gives
        // "a&b".
        i = semi;
    }
    return out;
}

// Writes description and CreatorTool unconditionally, unlike a merge.
std::string buildXmpPacket(const XmpFields& f) {
    std::string p = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
    p += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
    p += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
    p += ourDescription(f, true, true);
    p += "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    return p;
}

std::optional<std::string> mergeXmpPacket(std::string_view existing, const XmpFields& f) {
    std::string xml(existing);
    // The old description is removed before anything else is checked, so our own earlier
    // dc:description or CreatorTool does not count as the packet's own.
    if (auto old = ourOldDescription(xml)) xml.erase(old->first, old->second - old->first);
    // The RDF element's own prefix is nearly always rdf; another one is left alone.
    const size_t close = xml.rfind("</rdf:RDF>");
    if (close == std::string::npos) return std::nullopt;
    const auto dc = prefixOf(xml, kDcNS);
    const auto xmpPrefix = prefixOf(xml, kXmpNS);
    // Both the prefix binding and the element under that prefix must be present to leave ours out.
    const bool hasDescription = dc && elementText(xml, *dc + ":description").has_value();
    const bool hasTool = xmpPrefix && elementText(xml, *xmpPrefix + ":CreatorTool").has_value();
    // Inserting at the closing tag keeps the new description inside rdf:RDF, after everything
    // already there.
    xml.insert(close, ourDescription(f, !hasDescription, !hasTool));
    return xml;
}

XmpRead parseXmp(std::string_view packet) {
    XmpRead out;
    if (auto dc = prefixOf(packet, kDcNS)) {
        if (auto desc = elementText(packet, *dc + ":description")) {
            std::string_view inner = *desc;
            // dc:description normally wraps an rdf:Alt list; the first rdf:li is taken, and
            // without one the whole inner text is used.
            if (auto li = elementText(inner, "rdf:li")) inner = *li;
            // Inner text still holding markup is dropped rather than returned half-decoded.
            if (inner.find('<') == std::string_view::npos)
                if (auto text = xmlUnescape(inner)) out.description = std::move(*text);
        }
    }
    // The recipe is read under whatever prefix the packet binds to the recipe namespace, not only
    // "lumora".
    if (auto ours = prefixOf(packet, kRecipeNamespace)) {
        if (auto text = elementText(packet, *ours + ":recipe"))
            if (text->find('<') == std::string_view::npos)
                if (auto json = xmlUnescape(*text)) out.recipeJSON = std::move(*json);
    }
    return out;
}

}  // namespace lumora
