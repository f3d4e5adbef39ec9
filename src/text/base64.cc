#include "text/base64.h"

#include <array>

namespace tessary {
namespace {

constexpr char kStandard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's entry carries its six bits already at the place they take
// in a group of four (tables 0..3 for the group's first..last character),
// plus flags above bit 24 that are ORed over the whole text: a group is then
// four loads and three ORs, and the text's validity one test at the end.
constexpr uint32_t kInvalid = 1u << 31;
constexpr uint32_t kStandardOnly = 1u << 24;  // "+" or "/"
constexpr uint32_t kUrlSafeOnly = 1u << 25;   // "-" or "_"
constexpr uint32_t kFlags = kInvalid | kStandardOnly | kUrlSafeOnly;

struct DecodeTables {
  std::array<uint32_t, 256> at[4];
};

constexpr DecodeTables make_tables() {
  DecodeTables t{};
  for (int place = 0; place < 4; ++place) {
    for (auto& entry : t.at[place]) entry = kInvalid;
    const int shift = 6 * (3 - place);
    for (uint32_t value = 0; value < 64; ++value) {
      const auto c = static_cast<unsigned char>(kStandard[value]);
      t.at[place][c] = (value << shift) | (value >= 62 ? kStandardOnly : 0u);
    }
    t.at[place]['-'] = (62u << shift) | kUrlSafeOnly;
    t.at[place]['_'] = (63u << shift) | kUrlSafeOnly;
  }
  return t;
}

constexpr DecodeTables kTables = make_tables();

inline uint32_t group(const unsigned char* c) {
  return kTables.at[0][c[0]] | kTables.at[1][c[1]] | kTables.at[2][c[2]] | kTables.at[3][c[3]];
}

inline void put3(uint32_t bits, uint8_t* out) {
  out[0] = static_cast<uint8_t>(bits >> 16);
  out[1] = static_cast<uint8_t>(bits >> 8);
  out[2] = static_cast<uint8_t>(bits);
}

}  // namespace

const char* base64_status_text(Base64Status status) {
  switch (status) {
    case Base64Status::kOk: return "no fault";
    case Base64Status::kOutsideAlphabet: return "a character outside the base64 alphabet";
    case Base64Status::kWrongPadding: return "wrong padding";
    case Base64Status::kPaddingBeforeEnd: return "padding before the end";
    case Base64Status::kImpossibleLength: return "a length no base64 text has";
    case Base64Status::kMissingPadding: return "missing padding";
    case Base64Status::kStrayBits: return "stray bits after the last byte";
    case Base64Status::kBothAlphabets: return "characters of both base64 alphabets";
  }
  return "an unknown fault";
}

size_t base64_decoded_size(std::string_view text) {
  const size_t length = text.size();
  size_t padding = 0;
  if (length > 0 && text[length - 1] == '=') padding = length > 1 && text[length - 2] == '=' ? 2 : 1;
  return (length - padding) / 4 * 3 + ((length - padding) % 4 * 3) / 4;
}

Base64Status base64_decode(std::string_view text, bool lenient, uint8_t* out) {
  const size_t length = text.size();
  const auto* c = reinterpret_cast<const unsigned char*>(text.data());
  const size_t padding = length >= 2 && c[length - 1] == '=' && c[length - 2] == '=' ? 2
                         : length >= 1 && c[length - 1] == '='                      ? 1
                                                                                    : 0;
  if (padding != 0 && length % 4 != 0) return Base64Status::kWrongPadding;
  const size_t body = length - padding;  // characters that carry bits
  const size_t tail = body % 4;
  if (tail == 1) return Base64Status::kImpossibleLength;
  if (tail != 0 && padding == 0 && !lenient) return Base64Status::kMissingPadding;

  // Full groups; an "=" among them is an invalid character, told apart from
  // the others only once the text is known to be bad.
  const size_t groups = body / 4;
  uint32_t seen = 0;
  for (size_t g = 0; g < groups; ++g) {
    const uint32_t bits = group(c + 4 * g);
    seen |= bits;
    put3(bits, out + 3 * g);
  }
  uint32_t last = 0;
  if (tail != 0) {
    const unsigned char* t = c + 4 * groups;
    last = kTables.at[0][t[0]] | kTables.at[1][t[1]] | (tail == 3 ? kTables.at[2][t[2]] : 0u);
    seen |= last;
    out[3 * groups] = static_cast<uint8_t>(last >> 16);
    if (tail == 3) out[3 * groups + 1] = static_cast<uint8_t>(last >> 8);
  }

  if ((seen & kInvalid) != 0) {
    for (size_t i = 0; i < body; ++i) {
      if (c[i] == '=') return Base64Status::kPaddingBeforeEnd;
    }
    return Base64Status::kOutsideAlphabet;
  }
  if ((seen & kUrlSafeOnly) != 0) {
    if (!lenient) return Base64Status::kOutsideAlphabet;
    if ((seen & kStandardOnly) != 0) return Base64Status::kBothAlphabets;
  }
  // The last character's bits beyond the final byte must be zero, or two
  // texts would spell the same bytes.
  if (tail != 0 && (last & ~kFlags & (tail == 2 ? 0xFFFFu : 0xFFu)) != 0) {
    return Base64Status::kStrayBits;
  }
  return Base64Status::kOk;
}

size_t base64_encoded_size(size_t size) { return (size + 2) / 3 * 4; }

void base64_encode(const uint8_t* data, size_t size, char* out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const uint32_t bits = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out[0] = kStandard[bits >> 18];
    out[1] = kStandard[(bits >> 12) & 63];
    out[2] = kStandard[(bits >> 6) & 63];
    out[3] = kStandard[bits & 63];
  }
  if (i < size) {
    const uint32_t bits = uint32_t{data[i]} << 16 | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0u);
    out[0] = kStandard[bits >> 18];
    out[1] = kStandard[(bits >> 12) & 63];
    out[2] = i + 1 < size ? kStandard[(bits >> 6) & 63] : '=';
    out[3] = '=';
  }
}

}  // namespace tessary
