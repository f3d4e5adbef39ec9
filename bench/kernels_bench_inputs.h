#pragma once

// What kernels_bench measures on: the painted pictures the kernels run over,
// the PNG and JPEG files of the stage benchmarks, and what each stage of a run
// would be handed. All built before any timed loop.

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include <hwy/aligned_allocator.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "pipeline/pipeline.h"

namespace tessary {
namespace bench {

struct Buffer {
  hwy::AlignedFreeUniquePtr<uint8_t[]> bytes;
  uint64_t size = 0;
};

// Zeroed, so that every page is touched before timing.
Buffer make_buffer(uint64_t size);

// An interleaved image with rows padded to 64 bytes, as the decoder lays
// them out, painted once with a smooth picture with some texture.
struct TestImage {
  Buffer buffer;
  ImageView view;
};

TestImage make_image(uint32_t side, uint32_t channels);

// The stage benchmarks' inputs. An input that cannot be built stops the
// program: nothing would be measured.
std::vector<uint8_t> encode_png(const ImageView& v);
std::vector<uint8_t> encode_jpeg(const ImageView& v);  // quality 90

// The images of one size for the kernel benchmarks, built on first use
// (before a benchmark's timed loop) so that a filtered run does not paint
// 4096 x 4096 pictures it never times.
class KernelImages {
 public:
  explicit KernelImages(uint32_t side) : side_(side) {}
  const TestImage& rgb() { return build().rgb; }
  const TestImage& gray() { return build().gray; }
  uint8_t* rgb_out() { return build().rgb_out.bytes.get(); }
  uint8_t* gray_out() { return build().gray_out.bytes.get(); }

 private:
  struct Data {
    TestImage rgb, gray;
    Buffer rgb_out, gray_out;
  };
  Data& build();
  uint32_t side_;
  std::unique_ptr<Data> data_;
};

// What each stage of a run is handed, prepared once from one file: the
// decoded image, a bit-reduced copy of it and that copy's median. ok() is
// false when the file did not decode; the stage benchmarks then report the
// error instead of timing anything.
struct StageInputs {
  Arena arena{Pipeline::kArenaBlockSize};
  ImageView decoded, reduced, filtered;
  bool ok() const { return valid(filtered); }
};

std::shared_ptr<StageInputs> prepare_stage_inputs(const std::vector<uint8_t>& file,
                                                  uint8_t bit_depth);

}  // namespace bench
}  // namespace tessary
