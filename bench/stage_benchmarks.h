#pragma once

#include <cstdint>
#include <vector>

namespace tessary {
namespace bench {

// The stage benchmarks run on one picture of this side, as a file of each of
// these formats, and are named stage/FORMAT/STAGE with STAGE each of kStages
// in the order a run calls them, then stage/FORMAT/pipeline_run.
inline constexpr uint32_t kStageSide = 1024;
inline constexpr const char* kStageFormats[] = {"png", "jpeg"};
inline constexpr const char* kStages[] = {"validate_header", "decode_image", "reduce_bit_depth",
                                          "median_filter_3x3", "jpeg_roundtrip"};

// Every stage of one run on `file`, each timed on its own with the input the
// run would hand it, then the whole run for comparison. Dispatch is left to
// pick the best target, as in production.
void register_stages(const char* format, std::vector<uint8_t> file, uint32_t side);

}  // namespace bench
}  // namespace tessary
