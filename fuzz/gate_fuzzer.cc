// libFuzzer target for the header gate alone: validate_header on arbitrary
// bytes, under the module's limits and with the ratio test off. Besides what
// the sanitizers catch (any read past `size`), it aborts when an accepted
// header breaks the limits. (That the decoders see the size the gate checked
// is not left to chance: they are held to the header's dimensions and refuse
// a frame that says otherwise; the pipeline target exercises that.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/format.h"
#include "gate/validate_header.h"

namespace {

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "gate_fuzzer: %s\n", promise);
  std::abort();
}

void check(const uint8_t* data, size_t size, uint32_t max_ratio) {
  using tessary::ValidationError;
  tessary::Limits limits;
  limits.max_ratio = max_ratio;
  const tessary::ValidationResult r = tessary::validate_header(data, size, limits);
  char message[tessary::kMessageCapacity];
  tessary::write_refusal_message(r.code, limits, message);
  if (message[0] == '\0') broken("empty message");
  if (r.code == ValidationError::UnknownFormat && r.format != tessary::ImageFormat::Unknown)
    broken("unknown format with a format set");
  if (r.code != ValidationError::Ok) return;

  if (r.format != tessary::detect_format(data, size)) broken("format differs from detect_format");
  if (r.format != tessary::ImageFormat::Png && r.format != tessary::ImageFormat::Jpeg)
    broken("accepted a format other than PNG or JPEG");
  if (r.width == 0 || r.height == 0 || r.width > limits.max_width ||
      r.height > limits.max_height)
    broken("accepted dimensions outside the limits");
  if (max_ratio != 0 && uint64_t{r.width} * r.height * 3 > uint64_t{size} * max_ratio)
    broken("accepted a decompression ratio above the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  check(data, size, tessary::Limits{}.max_ratio);
  check(data, size, 0);
  return 0;
}
