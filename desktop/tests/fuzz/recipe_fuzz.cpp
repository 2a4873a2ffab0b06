// libFuzzer target over the recipe reader: the fuzzer's bytes are a file of any kind. The
// reader must answer without crashing or reading out of bounds; the writers, given the same
// bytes, must either refuse them or produce a file in which the reader finds the recipe they
// wrote (PNG and MP4 always; JPEG and WebP unless the file brought an XMP packet of its own).
// Built and run by scripts/fuzz.sh.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "recipe/embed.h"
#include "recipe/mp4.h"
#include "recipe/readrecipe.h"
#include "recipe/recipe.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)readRecipeBytes(bytes);

    Recipe r;
    r.kind = "image";
    r.prompt = "fuzz <&> \"提示\"";
    r.model = "m";
    const std::string json = recipeToJSON(r);
    const XmpFields fields{r.prompt, "Lumora 0", json};
    // An XMP packet of the file's own is merged with ours, and a crafted one can hide ours from
    // the reader (as it would from any reader of the first match); without one ours must be found.
    const bool ownPacket = bytes.find("</rdf:RDF>") != std::string_view::npos;
    if (auto out = embedRecipeImage(bytes, fields); out.ok()) {
        FoundRecipe found = readRecipeBytes(out.value);
        const bool png = bytes.substr(0, 4) == "\x89PNG";
        if ((png || !ownPacket) && (!found.ours || found.recipe != r)) std::abort();
    }
    StringSource src(bytes);
    if (auto edit = planMp4Recipe(src, r.prompt, json); edit.ok()) {
        auto out = applyMp4Edit(src, edit.value);
        if (!out.ok()) std::abort();
        FoundRecipe found = readRecipeBytes(out.value);
        if (!found.ours || found.recipe != r) std::abort();
    }
    return 0;
}
