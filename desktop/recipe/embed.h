#pragma once
// Puts the recipe into a picture file's bytes without touching its pixels: every chunk or
// segment it had is copied as it came (text chunks, EXIF, the service's own labels), ours are
// added beside them, and an earlier recipe of ours is replaced rather than repeated.
//   PNG:  iTXt "lumora:recipe" (the JSON) and iTXt "XML:com.adobe.xmp", after IHDR;
//   JPEG: an APP1 XMP segment (merged into the file's own XMP segment when it has one);
//   WebP: an "XMP " chunk with the VP8X flag set; a simple VP8/VP8L file becomes extended.
// A file these writers cannot read is an error; the caller then keeps the file as it was.
#include <string>
#include <string_view>

#include "base/error.h"
#include "recipe/xmp.h"

namespace lumora {

Result<std::string> embedRecipePNG(std::string_view png, const XmpFields& meta);
Result<std::string> embedRecipeJPEG(std::string_view jpeg, const XmpFields& meta);
Result<std::string> embedRecipeWebP(std::string_view webp, const XmpFields& meta);
// By the file's first bytes; any other content is an error.
Result<std::string> embedRecipeImage(std::string_view bytes, const XmpFields& meta);

// The JPEG APP1 XMP segment's namespace and the PNG keywords, shared with the reader.
inline constexpr std::string_view kJpegXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kPngRecipeKeyword = "lumora:recipe";
inline constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

}  // namespace lumora
