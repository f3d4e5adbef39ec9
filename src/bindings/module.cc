// The Python surface: argument conversion, the pipeline run with the
// interpreter lock released, and the hand-over of the result as NumPy.
#include <cstdint>
#include <cstring>
#include <memory>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/pipeline.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using OutputArray = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>>;
using InputArray = nb::ndarray<uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

constexpr const char* kModuleDoc =
    "tessary C++ extension: fast image sanitization for multimodal LLMs";
constexpr const char* kSanitizeBytesDoc =
    "Sanitize raw JPEG/PNG bytes. Returns uint8 HxWxC numpy array.\n"
    "GIL is released during C++ processing.";
constexpr const char* kSanitizeArrayDoc =
    "Sanitize a uint8 HxWxC numpy array. Returns new array.\n"
    "GIL is released during C++ processing.";

OutputArray sanitize_bytes(nb::bytes data, uint8_t bit_depth, uint8_t median_radius,
                           uint8_t jpeg_quality_lo, uint8_t jpeg_quality_hi) {
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  const uint64_t size = data.size();

  tessary::PipelineConfig config;
  config.bit_depth = bit_depth;
  config.median_radius = median_radius;
  config.jpeg_quality_lo = jpeg_quality_lo;
  config.jpeg_quality_hi = jpeg_quality_hi;
  config.max_width = 8192;
  config.max_height = 8192;
  config.max_file_size = 52428800;
  config.max_ratio = 100;

  // Taken with the lock held: a failure here is a MemoryError.
  tessary::Pipeline pipeline(config);

  tessary::PipelineResult result;
  {
    // The bytes object is immutable and referenced by this call, so its
    // contents may be read without the lock.
    nb::gil_scoped_release release;
    result = pipeline.run(bytes, size);
  }
  if (!result.ok) throw std::runtime_error(result.message ? result.message : "sanitize failed");

  // One copy out of the arena, dropping any row padding.
  const tessary::ImageView& image = result.image;
  const uint64_t row_bytes = uint64_t{image.width} * image.channels;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[row_bytes * image.height]);
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(storage.get() + y * row_bytes, image.pixels + uint64_t{y} * image.stride,
                row_bytes);
  }
  nb::capsule owner(storage.get(), [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
  uint8_t* pixels = storage.release();
  return OutputArray(pixels, {image.height, image.width, image.channels}, owner);
}

OutputArray sanitize_array(InputArray img, uint8_t, uint8_t, uint8_t, uint8_t) {
  const int64_t channels = static_cast<int64_t>(img.shape(2));
  if (channels != 1 && channels != 3 && channels != 4)
    throw nb::value_error("channels must be 1, 3, or 4");
  throw std::runtime_error(
      "Direct array sanitization not yet implemented in C++ pipeline. Use sanitize_bytes "
      "with encoded image data.");
}

}  // namespace

NB_MODULE(tessary_ext, m) {
  m.doc() = kModuleDoc;
  m.def("sanitize_bytes", &sanitize_bytes, "data"_a, "bit_depth"_a = 5, "median_radius"_a = 1,
        "jpeg_quality_lo"_a = 70, "jpeg_quality_hi"_a = 85, kSanitizeBytesDoc);
  m.def("sanitize_array", &sanitize_array, "img"_a, "bit_depth"_a = 5, "median_radius"_a = 1,
        "jpeg_quality_lo"_a = 70, "jpeg_quality_hi"_a = 85, kSanitizeArrayDoc);
}
