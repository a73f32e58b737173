#pragma once
// Text for the printers: IBM code page 857 as far as the hub prints it, and the normaliser that leaves only
// characters a target can show (the text renderer's code page or the raster renderer's fonts).

#include <functional>
#include <string>
#include <string_view>

namespace hub::printing {

using Supported = std::function<bool(char32_t)>;

// The printable ASCII characters and the 33 Turkish and West European letters (and the middle dot) that the
// text renderer prints in code page 857.
bool hasCP857(char32_t c);
// The text with only supported characters: a dot above after i or I dropped, an unsupported character
// replaced from the table when every character of the replacement is supported, else "?". Without a test,
// hasCP857 decides.
std::string normalizeText(std::string_view text, const Supported& supported = {});
// The normalised text in code page 857, one byte per character.
std::string EncodeCP857(std::string_view text);

}  // namespace hub::printing
