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

#include "validate/format.h"
#include "validate/validate_header.h"

namespace {

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "gate_fuzzer: %s\n", promise);
  std::abort();
}

constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxFileSize = 52428800;
constexpr uint32_t kMaxRatio = 100;

void check(const uint8_t* data, size_t size, uint32_t max_ratio) {
  using tessary::ValidationError;
  const tessary::ValidationResult r =
      tessary::validate_header(data, size, kMaxSide, kMaxSide, kMaxFileSize, max_ratio);
  const char* message = tessary::validation_error_message(r.code);
  if (message == nullptr || message[0] == '\0') broken("empty message");
  if (r.code == ValidationError::UnknownFormat && r.format != tessary::ImageFormat::Unknown)
    broken("unknown format with a format set");
  if (r.code != ValidationError::Ok) return;

  if (r.format != tessary::detect_format(data, size)) broken("format differs from detect_format");
  if (r.format != tessary::ImageFormat::Png && r.format != tessary::ImageFormat::Jpeg)
    broken("accepted a format other than PNG or JPEG");
  if (r.width == 0 || r.height == 0 || r.width > kMaxSide || r.height > kMaxSide)
    broken("accepted dimensions outside the limits");
  if (max_ratio != 0 && uint64_t{r.width} * r.height * 3 > uint64_t{size} * max_ratio)
    broken("accepted a decompression ratio above the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  check(data, size, kMaxRatio);
  check(data, size, 0);
  return 0;
}
