// libFuzzer target over the whole pipeline: arbitrary bytes through
// Pipeline::run exactly as the Python module runs them (a fresh Pipeline per
// call, the module's limits), with the JPEG quality fixed so that a crashing
// input replays the same way. Beyond what the sanitizers catch, it aborts
// when the result breaks the pipeline's own promises: an accepted image must
// be three-channel RGB of exactly the size the gate read from the header, and
// a refusal must carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/pipeline.h"
#include "validate/validate_header.h"

namespace {

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "pipeline_fuzzer: %s\n", promise);
  std::abort();
}

tessary::PipelineConfig module_config() {
  tessary::PipelineConfig config;  // the module's limits are the defaults
  config.jpeg_quality_lo = 80;
  config.jpeg_quality_hi = 80;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tessary::PipelineConfig config = module_config();
  tessary::Pipeline pipeline(config);
  const tessary::PipelineResult result = pipeline.run(data, size);

  const tessary::ValidationResult verdict =
      tessary::validate_header(data, size, config.max_width, config.max_height,
                               config.max_file_size, config.max_ratio);
  if (!result.ok) {
    if (result.status == tessary::PipelineStatus::Ok) broken("refusal with status Ok");
    if (result.message == nullptr || result.message[0] == '\0')
      broken("refusal without a message");
    return 0;
  }
  if (verdict.code != tessary::ValidationError::Ok) broken("accepted what the gate refuses");
  const tessary::ImageView& image = result.image;
  if (!tessary::valid(image) || image.channels != 3) broken("accepted image is not RGB");
  // The decoder allocated for the size it found; the gate priced the size it
  // read. If they differ, the gate's limits did not hold for this input.
  if (image.width != verdict.width || image.height != verdict.height)
    broken("decoded size differs from the size the gate checked");

  // Read every byte of the result so that the sanitizers see any row that
  // reaches past its allocation.
  uint32_t sum = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels + uint64_t{y} * image.stride;
    for (uint32_t x = 0; x < image.width * 3; ++x) sum += row[x];
  }
  volatile uint32_t sink = sum;
  (void)sink;
  return 0;
}
