#pragma once
// The one reader of what a file says about how it was made, for PNG, JPEG, WebP and MP4: our
// recipe first, else what other tools commonly leave (a PNG "parameters" text, XMP
// dc:description, EXIF ImageDescription or UserComment, an MP4 comment), which gives a prompt
// only. It never trusts the file: only the metadata is read (never pixels or samples), every
// piece is bounded, a recipe above kMaxRecipeBytes or not strictly valid is ignored.
#include <string>
#include <string_view>

#include "base/jsonio.h"

#include "recipe/mp4.h"
#include "recipe/recipe.h"

namespace lumora {

struct FoundRecipe {
    bool found = false;  // a recipe or at least a prompt
    bool ours = false;   // a whole recipe of ours
    // "lumora", "parameters", "xmp", "exif" or "comment"; "" when nothing was found
    std::string source;
    Recipe recipe;  // only the prompt when it is not ours
};

FoundRecipe readRecipe(ByteSource& src);
FoundRecipe readRecipeBytes(std::string_view bytes);

// The page's record: {"found", "ours", "source", "recipe"}, the recipe as its JSON object.
json foundRecipeToJSON(const FoundRecipe& f);

// A "parameters" text: what comes before the "Negative prompt:" line (or the "Steps:" line).
std::string promptOfParameters(std::string_view text);

}  // namespace lumora
