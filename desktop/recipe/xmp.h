#pragma once
// The XMP packet the picture writers carry: dc:description (the prompt), xmp:CreatorTool
// ("Lumora <version>") and lumora:recipe (the recipe's JSON text), and the few things the
// reader takes from anyone's packet. Not a general XML parser: it finds elements by name.
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

inline constexpr std::string_view kRecipeNamespace = "https://lumora.app/ns/recipe/1.0/";

struct XmpFields {
    std::string description;
    std::string creatorTool;
    std::string recipeJSON;
};

// A whole packet (<?xpacket begin … end="w"?>) holding only our description.
std::string buildXmpPacket(const XmpFields& f);
// `existing` with our description put in (an earlier one of ours replaced); dc:description and
// xmp:CreatorTool are left out when the packet already has its own. Nothing when the packet
// has no </rdf:RDF> to put it before.
std::optional<std::string> mergeXmpPacket(std::string_view existing, const XmpFields& f);

struct XmpRead {
    std::optional<std::string> description;  // the first rdf:li of dc:description
    std::optional<std::string> recipeJSON;   // lumora:recipe, whatever prefix names the namespace
};
XmpRead parseXmp(std::string_view packet);

// &, <, > and the double quote as entities.
std::string xmlEscape(std::string_view s);
// The five named entities and numeric references; nothing for a malformed reference.
std::optional<std::string> xmlUnescape(std::string_view s);

}  // namespace lumora
