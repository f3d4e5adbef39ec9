/*
 * Checks Base64 encoding and decoding from three sides: a table of exact faults, round trips over
 * many lengths, and a sweep of single-character changes. Two small wrappers size the output
 * buffers, so the tests can compare whole strings and vectors. Decoding runs in a strict mode,
 * which demands padding and the standard alphabet, and a lenient one, which also takes URL-safe or
 * unpadded text. The random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessary {
namespace {

// The filler '?' is in neither Base64 alphabet, so a position the encoder left unwritten would
// show up in the comparisons.
std::string encode(const std::vector<uint8_t>& data) {
  std::string text(base64_encoded_size(data.size()), '?');
  base64_encode(data.data(), data.size(), text.data());
  return text;
}

// The buffer is sized from the text before its validity is known, and refilled on each call, so
// one vector can serve several decodes. After any status but kOk its contents mean nothing to
// these tests.
Base64Status decode(const std::string& text, bool lenient, std::vector<uint8_t>* out) {
  out->assign(base64_decoded_size(text), 0xA5);
  return base64_decode(text, lenient, out->data());
}

// What a lenient text means in the standard spelling: the URL-safe
// characters swapped, the padding put back.
std::string standard_spelling(std::string text) {
  // For example, "-_-_" becomes "+/+/" and "QQ" becomes "QQ==".
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

struct Case {
  const char* name;
  std::string text;
  bool lenient;
  Base64Status status;
  // Compared as a C string, so expected bytes cannot include a zero; faults leave it null.
  const char* bytes;  // when kOk
};

TEST(Base64, CasesOfEachFault) {
  // Some rows pin which fault wins. "QUJD\n" has five characters, so its length is reported before
  // its newline; "QUJD\nQUJ" has eight and reaches the alphabet check. In "QR==", R is 17, or
  // 010001, and its low four bits belong to no byte, hence kStrayBits.
  const Case cases[] = {
      {"empty", "", false, Base64Status::kOk, ""},
      {"one byte", "QQ==", false, Base64Status::kOk, "A"},
      {"two bytes", "QUI=", false, Base64Status::kOk, "AB"},
      {"three bytes", "QUJD", false, Base64Status::kOk, "ABC"},
      {"url-safe where allowed", "-_-_", true, Base64Status::kOk, "\xfb\xff\xbf"},
      {"unpadded where allowed", "QQ", true, Base64Status::kOk, "A"},
      {"unpadded two bytes", "QUI", true, Base64Status::kOk, "AB"},
      {"unpadded", "QQ", false, Base64Status::kMissingPadding, nullptr},
      {"url-safe", "-_-_", false, Base64Status::kOutsideAlphabet, nullptr},
      {"both alphabets", "+_-/", true, Base64Status::kBothAlphabets, nullptr},
      {"three padding", "Q===", false, Base64Status::kPaddingBeforeEnd, nullptr},
      {"padding too short", "QQ=", false, Base64Status::kWrongPadding, nullptr},
      {"data after padding", "QQ==QUJD", false, Base64Status::kPaddingBeforeEnd, nullptr},
      {"padding in the last group", "QQ=A", false, Base64Status::kPaddingBeforeEnd, nullptr},
      {"stray bits, one pad", "QUJ=", false, Base64Status::kStrayBits, nullptr},
      {"stray bits, two pads", "QR==", false, Base64Status::kStrayBits, nullptr},
      {"stray bits, unpadded", "QR", true, Base64Status::kStrayBits, nullptr},
      {"length 4n+1", "QUJDR", true, Base64Status::kImpossibleLength, nullptr},
      {"space", "QU J", false, Base64Status::kOutsideAlphabet, nullptr},
      {"newline", "QUJD\n", false, Base64Status::kImpossibleLength, nullptr},
      {"newline inside", "QUJD\nQUJ", true, Base64Status::kOutsideAlphabet, nullptr},
      {"nul", std::string("QU\0D", 4), false, Base64Status::kOutsideAlphabet, nullptr},
      {"high byte", "QUJ\xc3", false, Base64Status::kOutsideAlphabet, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    const Base64Status status = decode(c.text, c.lenient, &out);
    EXPECT_EQ(status, c.status) << base64_status_text(status);
    // Tests the expected status, not the returned one, so a null bytes pointer is never compared.
    if (c.status == Base64Status::kOk) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
  }
}

TEST(Base64, EveryLengthRoundTrips) {
  std::mt19937 random(7);
  // Covers all three remainders modulo 3, and so two, one and no padding characters.
  for (size_t size = 0; size < 200; ++size) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const std::string text = encode(data);
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(base64_decoded_size(text), size);
    std::vector<uint8_t> out;
    for (bool lenient : {false, true}) {
      ASSERT_EQ(decode(text, lenient, &out), Base64Status::kOk) << size;
      ASSERT_EQ(out, data) << size;
    }
    // Unpadded, the lenient reading gives the same bytes.
    const std::string bare = text.substr(0, text.find('='));
    ASSERT_EQ(decode(bare, true, &out), Base64Status::kOk) << size;
    ASSERT_EQ(out, data) << size;
  }
}

// Every text with one character changed to any byte at all: whatever is
// accepted must be the one canonical spelling of what it decodes to, so no
// two texts ever carry one picture and nothing rides between characters.
TEST(Base64, OnlyCanonicalTextsAreAccepted) {
  std::mt19937 random(11);
  for (size_t size = 0; size <= 7; ++size) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const std::string padded = encode(data);
    // With no '=' present, find gives npos and substr keeps the whole text, so bare equals padded
    // for sizes 0, 3 and 6.
    const std::string bare = padded.substr(0, padded.find('='));
    for (const std::string& original : {padded, bare}) {
      for (size_t at = 0; at < original.size(); ++at) {
        // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would never end.
        for (int value = 0; value < 256; ++value) {
          std::string text = original;
          text[at] = static_cast<char>(value);
          std::vector<uint8_t> out;
          if (decode(text, false, &out) == Base64Status::kOk) {
            // Changing "QQ==" to "Qg==" is fine, as it decodes to "B" and encodes back the same;
            // "QR==" would come back as "QQ==" and fail here if accepted.
            ASSERT_EQ(encode(out), text) << "strict took " << at << " = " << value;
          }
          if (decode(text, true, &out) == Base64Status::kOk) {
            ASSERT_EQ(encode(out), standard_spelling(text))
                << "lenient took " << at << " = " << value;
            // Needed separately, since standard_spelling folds both alphabets into one and would
            // hide a mixture such as "+_-/".
            const bool standard = text.find_first_of("+/") != std::string::npos;
            const bool url_safe = text.find_first_of("-_") != std::string::npos;
            ASSERT_FALSE(standard && url_safe);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessary
