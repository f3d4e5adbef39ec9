// The Python surface: argument conversion, the pipeline run with the
// interpreter lock released, and the hand-over of the result as NumPy.
#include <cstdint>
#include <memory>
#include <new>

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

// The storage of the output array. The run decodes its final image straight
// into it (no copy out of the arena); if the run fails, it is freed here.
struct OutputStorage {
  std::unique_ptr<uint8_t[]> block;
  bool failed = false;

  static uint8_t* allocate(void* context, uint64_t bytes) {
    auto* self = static_cast<OutputStorage*>(context);
    self->block.reset(new (std::nothrow) uint8_t[bytes]);
    self->failed = self->block == nullptr;
    return self->block.get();
  }
};

// Hands the storage to a NumPy array that owns it. The image's rows are
// packed in it; anything else is copied out first.
OutputArray to_numpy(const tessary::ImageView& image, OutputStorage& storage) {
  const uint64_t row_bytes = tessary::row_bytes(image);
  if (image.pixels != storage.block.get() || image.stride != row_bytes) {
    storage.block.reset(new uint8_t[row_bytes * image.height]);
    tessary::copy_rows(image, storage.block.get(), row_bytes);
  }
  nb::capsule owner(storage.block.get(),
                    [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
  uint8_t* pixels = storage.block.release();
  return OutputArray(pixels, {image.height, image.width, image.channels}, owner);
}

// Runs a pipeline over the bytes with the interpreter lock released. The
// bytes object is immutable and referenced by the caller for the whole call,
// so its contents may be read without the lock. Output storage that could
// not be had is a MemoryError, as it was when the output was copied out.
tessary::PipelineResult run(tessary::Pipeline& pipeline, const nb::bytes& data,
                            OutputStorage* output) {
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  const uint64_t size = data.size();
  tessary::ImageStorage storage;
  if (output != nullptr) storage = tessary::ImageStorage{&OutputStorage::allocate, output};
  tessary::PipelineResult result;
  {
    nb::gil_scoped_release release;
    result = pipeline.run(bytes, size, storage);
  }
  if (!result.ok && output != nullptr && output->failed) throw std::bad_alloc();
  return result;
}

OutputArray sanitize_bytes(nb::bytes data, uint8_t bit_depth, uint8_t median_radius,
                           uint8_t jpeg_quality_lo, uint8_t jpeg_quality_hi) {
  tessary::PipelineConfig config;
  config.bit_depth = bit_depth;
  config.median_radius = median_radius;
  config.jpeg_quality_lo = jpeg_quality_lo;
  config.jpeg_quality_hi = jpeg_quality_hi;
  // The gate's limits stay PipelineConfig's defaults: this entry point has no
  // settings for them.

  // Taken with the lock held: a failure here is a MemoryError.
  tessary::Pipeline pipeline(config);
  OutputStorage output;
  const tessary::PipelineResult result = run(pipeline, data, &output);
  if (!result.ok) throw std::runtime_error(result.message ? result.message : "sanitize failed");
  return to_numpy(result.image, output);
}

// The entry point of the `tessary` package: every setting per call, and a
// result the package turns into its own exceptions. Returns
// (image or JPEG bytes, None, 0) on success and (None, message, code) on
// failure, where code is the gate's refusal code (1-11), 12 for an input
// that could not be decoded, and 0 for any other failure.
nb::tuple sanitize_with(nb::bytes data, uint8_t bit_depth, bool dither, uint8_t quality_lo,
                        uint8_t quality_hi, uint32_t max_width, uint32_t max_height,
                        uint64_t max_file_size, uint32_t max_ratio, bool composite_alpha,
                        uint8_t background_r, uint8_t background_g, uint8_t background_b,
                        bool exif_orientation, bool jpeg_output) {
  tessary::PipelineConfig config;
  config.bit_depth = bit_depth;
  config.quantize = dither ? tessary::QuantizeMode::Dither : tessary::QuantizeMode::Truncate;
  config.jpeg_quality_lo = quality_lo;
  config.jpeg_quality_hi = quality_hi;
  config.max_width = max_width;
  config.max_height = max_height;
  config.max_file_size = max_file_size;
  config.max_ratio = max_ratio;
  config.alpha = composite_alpha ? tessary::AlphaMode::Composite : tessary::AlphaMode::Drop;
  config.background[0] = background_r;
  config.background[1] = background_g;
  config.background[2] = background_b;
  config.orient = exif_orientation ? tessary::OrientMode::Exif : tessary::OrientMode::None;
  config.keep_jpeg = jpeg_output;

  tessary::Pipeline pipeline(config);
  // The JPEG's bytes are what the caller wants then; its pixels may stay in
  // the arena.
  OutputStorage output;
  const tessary::PipelineResult result = run(pipeline, data, jpeg_output ? nullptr : &output);
  if (!result.ok) {
    uint32_t code = static_cast<uint32_t>(result.refusal);
    if (result.status == tessary::PipelineStatus::DecodeFailed) code = 12;
    return nb::make_tuple(nb::none(), nb::str(result.message ? result.message : "sanitize failed"),
                          code);
  }
  if (jpeg_output) {
    return nb::make_tuple(
        nb::bytes(reinterpret_cast<const char*>(result.jpeg), static_cast<size_t>(result.jpeg_size)),
        nb::none(), 0);
  }
  return nb::make_tuple(to_numpy(result.image, output), nb::none(), 0);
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
  m.def("_sanitize", &sanitize_with, "data"_a, "bit_depth"_a, "dither"_a, "quality_lo"_a, "quality_hi"_a,
        "max_width"_a, "max_height"_a, "max_file_size"_a, "max_ratio"_a, "composite_alpha"_a,
        "background_r"_a, "background_g"_a, "background_b"_a, "exif_orientation"_a,
        "jpeg_output"_a, "The tessary package's entry point: every setting per call.");
  m.def("sanitize_array", &sanitize_array, "img"_a, "bit_depth"_a = 5, "median_radius"_a = 1,
        "jpeg_quality_lo"_a = 70, "jpeg_quality_hi"_a = 85, kSanitizeArrayDoc);
}
