#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary {

// Base64 as model requests carry their images: decoded strictly, so that a
// text spells exactly one sequence of bytes and nothing can ride between its
// characters, and fast enough to run beside the pictures it carries (these
// functions take no lock and touch nothing shared).

enum class Base64Status : uint8_t {
  kOk,
  kOutsideAlphabet,   // a character of neither alphabet (or of the URL-safe
                      // one where only the standard one is taken)
  kWrongPadding,      // padding on a text whose length is not a multiple of 4
  kPaddingBeforeEnd,  // an "=" anywhere but the last one or two places
  kImpossibleLength,  // one character left over after the last full group
  kMissingPadding,    // an unpadded text where padding is required
  kStrayBits,         // the last character's unused low bits are not zero
  kBothAlphabets,     // "+" or "/" and "-" or "_" in one text
};

// What the status means, in words that quote nothing of the text.
const char* base64_status_text(Base64Status status);

// The number of bytes `text` decodes to if it is valid base64, padded or not,
// known from its length and its last two characters alone.
size_t base64_decoded_size(std::string_view text);

// Decodes `text` into `out`, which holds base64_decoded_size(text) bytes.
// `lenient` takes the URL-safe alphabet too (though never both in one text)
// and a text without its closing padding. On any status but kOk, `out` holds
// nothing meaningful.
Base64Status base64_decode(std::string_view text, bool lenient, uint8_t* out);

// The length of the padded standard encoding of `size` bytes.
size_t base64_encoded_size(size_t size);

// Writes the padded standard encoding of `data` (no line breaks) to `out`,
// which holds base64_encoded_size(size) characters.
void base64_encode(const uint8_t* data, size_t size, char* out);

}  // namespace tessary
