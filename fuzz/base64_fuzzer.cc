// libFuzzer target for the request's base64 decoder: base64_decode on
// arbitrary text, strict and lenient, into a buffer of exactly
// base64_decoded_size bytes (AddressSanitizer sees any write past it). It
// aborts when a text is accepted that is not the one canonical spelling of
// what it decodes to: two texts must never carry one picture.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/base64.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "base64_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool lenient : {false, true}) {
    std::vector<uint8_t> out(tessary::base64_decoded_size(text));
    if (tessary::base64_decode(text, lenient, out.data()) != tessary::Base64Status::kOk) continue;
    std::string again(tessary::base64_encoded_size(out.size()), '\0');
    tessary::base64_encode(out.data(), out.size(), again.data());
    // The text in the standard spelling: URL-safe characters swapped,
    // padding restored.
    std::string standard(text);
    bool plus = false, dash = false;
    for (char& c : standard) {
      plus |= c == '+' || c == '/';
      dash |= c == '-' || c == '_';
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    if (!lenient && standard != text) fail("strict took a text that is not canonical");
    if (again != standard) fail("took a text that is not the spelling of its bytes");
    if (plus && dash) fail("took both alphabets in one text");
  }
  return 0;
}
