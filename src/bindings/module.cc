// The Python surface: argument conversion, the pipeline run with the
// interpreter lock released, and the hand-over of the result as NumPy.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <tuple>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include "bindings/base64.h"
#include "formats/format.h"
#include "pipeline/pipeline.h"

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

constexpr uint64_t kHugePage = uint64_t{2} << 20;

// madvise over the whole `page`-sized pages inside a block. A hint; failure
// is harmless.
[[maybe_unused]] void advise_whole_pages(uint8_t* block, uint64_t bytes, uint64_t page, int advice) {
#if defined(__linux__)
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~uintptr_t{page - 1};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t{page - 1};
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, advice);
#else
  (void)block;
  (void)bytes;
  (void)page;
  (void)advice;
#endif
}

// Prepares an output block about to be written from end to end.
// - 2 MiB and more: transparent huge pages over its whole 2 MiB pages. The
//   output of a banded run is most of the fresh memory a call touches, and
//   one fault per 2 MiB instead of per 4 KiB took about 5 % off a
//   4096 x 4096 JPEG call (1.5 % at 2048 x 2048, 5 % at 1024 x 1024 with the
//   caches cold, where the 3 MiB output holds one huge page).
// - 64 to 512 KiB: its pages mapped in with one request. Blocks of a few
//   hundred KiB sit where glibc's heap is grown and trimmed again from call
//   to call (a 256 x 256 output was faulted in page by page on every call, 48
//   faults), and one populating request costs less than those faults: 3 % of
//   a 256 x 256 JPEG call. For larger blocks it gained nothing (512 x 512) or
//   lost (1024 x 1024: clearing the whole block up front pushes the
//   decoder's working rows out of the cache), so they are faulted in as
//   written.
void prepare_output_block(uint8_t* block, uint64_t bytes) {
  if (block == nullptr) return;
#if defined(MADV_HUGEPAGE)
  if (bytes >= kHugePage) advise_whole_pages(block, bytes, kHugePage, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  if (bytes >= (64 << 10) && bytes <= (512 << 10))
    advise_whole_pages(block, bytes, 4096, MADV_POPULATE_WRITE);
#endif
}

struct FreeBlock {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// Output memory, null when there is none. A block of 2 MiB or more starts on
// a 2 MiB boundary, so that its first 2 MiB can always be one huge page
// (placed anywhere, a 3 MiB block held one only about half the time).
uint8_t* allocate_block(uint64_t bytes) {
  if (bytes >= kHugePage) {
    void* p = nullptr;
    return posix_memalign(&p, kHugePage, bytes) == 0 ? static_cast<uint8_t*>(p) : nullptr;
  }
  return static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
}

// The storage of the output array. The run decodes its final image straight
// into it (no copy out of the arena); if the run fails, it is freed here.
struct OutputStorage {
  std::unique_ptr<uint8_t, FreeBlock> block;
  bool failed = false;

  static uint8_t* allocate(void* context, uint64_t bytes) {
    auto* self = static_cast<OutputStorage*>(context);
    self->block.reset(allocate_block(bytes));
    self->failed = self->block == nullptr;
    prepare_output_block(self->block.get(), bytes);
    return self->block.get();
  }
};

// Hands the storage to a NumPy array that owns it. The image's rows are
// packed in it; anything else is copied out first.
OutputArray to_numpy(const tessary::ImageView& image, OutputStorage& storage) {
  const uint64_t row_bytes = tessary::row_bytes(image);
  if (image.pixels != storage.block.get() || image.stride != row_bytes) {
    storage.block.reset(allocate_block(row_bytes * image.height));
    if (storage.block == nullptr) throw std::bad_alloc();
    tessary::copy_rows(image, storage.block.get(), row_bytes);
  }
  nb::capsule owner(storage.block.get(), [](void* p) noexcept { std::free(p); });
  uint8_t* pixels = storage.block.release();
  return OutputArray(pixels, {image.height, image.width, image.channels}, owner);
}

// Runs a pipeline over the bytes with the interpreter lock released. The
// bytes object is immutable and referenced by the caller for the whole call,
// so its contents may be read without the lock. Output storage that could
// not be had is a MemoryError, as it was when the output was copied out.
// `call(pipeline, storage)` runs it; the same for pixels, whose array the
// package hands over as a private copy.
template <typename Call>
tessary::PipelineResult run_released(tessary::Pipeline& pipeline, OutputStorage* output,
                                     Call call) {
  tessary::ImageStorage storage;
  if (output != nullptr) storage = tessary::ImageStorage{&OutputStorage::allocate, output};
  tessary::PipelineResult result;
  {
    nb::gil_scoped_release release;
    result = call(pipeline, storage);
  }
  if (!result.ok && output != nullptr && output->failed) throw std::bad_alloc();
  return result;
}

tessary::PipelineResult run(tessary::Pipeline& pipeline, const nb::bytes& data,
                            OutputStorage* output) {
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  const uint64_t size = data.size();
  return run_released(pipeline, output, [&](tessary::Pipeline& p, tessary::ImageStorage storage) {
    return p.run(bytes, size, storage);
  });
}

OutputArray sanitize_bytes(nb::bytes data, uint8_t bit_depth, uint8_t median_radius,
                           uint8_t jpeg_quality_lo, uint8_t jpeg_quality_hi) {
  tessary::PipelineConfig config;
  config.bit_depth = bit_depth;
  config.ignored_median_radius = median_radius;
  config.quality = {jpeg_quality_lo, jpeg_quality_hi};
  // The gate's limits stay PipelineConfig's defaults: this entry point has no
  // settings for them.

  // Taken with the lock held: a failure here is a MemoryError.
  tessary::Pipeline pipeline(config);
  OutputStorage output;
  const tessary::PipelineResult result = run(pipeline, data, &output);
  if (!result.ok) throw std::runtime_error(result.message);
  return to_numpy(result.image, output);
}

// The entry point of the `tessary` package: the settings as one bound
// configuration. Returns (image or JPEG bytes, None, None) on success and
// (None, message, reason) on failure, where reason is the word for an input
// turned away (refused by the gate, or undecodable) and None for any other
// failure.
nb::tuple package_result(const tessary::PipelineResult& result, OutputStorage& output,
                         bool jpeg_output) {
  if (!result.ok) {
    const char* reason = tessary::refusal_reason(result);
    return nb::make_tuple(nb::none(), nb::str(result.message),
                          reason != nullptr ? nb::object(nb::str(reason)) : nb::none());
  }
  if (jpeg_output) {
    return nb::make_tuple(
        nb::bytes(reinterpret_cast<const char*>(result.jpeg), static_cast<size_t>(result.jpeg_size)),
        nb::none(), nb::none());
  }
  return nb::make_tuple(to_numpy(result.image, output), nb::none(), nb::none());
}

// With the JPEG's bytes wanted, its pixels are not: the round trip can stop
// at the coefficients.
tessary::PipelineConfig package_settings(const tessary::PipelineConfig& config) {
  tessary::PipelineConfig settings = config;
  settings.jpeg_only = config.output == tessary::Output::Jpeg;
  return settings;
}

nb::tuple sanitize_with(nb::bytes data, const tessary::PipelineConfig& config) {
  tessary::Pipeline pipeline(package_settings(config));
  // The JPEG's bytes are what the caller wants then; its pixels may stay in
  // the arena.
  OutputStorage output;
  const bool jpeg_output = config.output == tessary::Output::Jpeg;
  const tessary::PipelineResult result = run(pipeline, data, jpeg_output ? nullptr : &output);
  return package_result(result, output, jpeg_output);
}

// The package's entry point for pixels: a C-contiguous (height, width,
// channels) uint8 array the package copied for this call, so that nothing
// else changes it while the lock is released. Returns as _sanitize does.
nb::tuple sanitize_pixels_with(InputArray pixels, const tessary::PipelineConfig& config) {
  if (pixels.shape(0) > UINT32_MAX || pixels.shape(1) > UINT32_MAX / 4)
    throw nb::value_error("the picture is too large");
  const auto height = static_cast<uint32_t>(pixels.shape(0));
  const auto width = static_cast<uint32_t>(pixels.shape(1));
  const auto channels = static_cast<uint32_t>(pixels.shape(2));
  const tessary::ImageView view{pixels.data(), width, height, channels, width * channels};
  tessary::Pipeline pipeline(package_settings(config));
  OutputStorage output;
  const bool jpeg_output = config.output == tessary::Output::Jpeg;
  const tessary::PipelineResult result = run_released(
      pipeline, jpeg_output ? nullptr : &output,
      [&](tessary::Pipeline& p, tessary::ImageStorage storage) {
        return p.run_pixels(view, storage);
      });
  return package_result(result, output, jpeg_output);
}

using Background = std::tuple<uint8_t, uint8_t, uint8_t>;
using Quality = std::tuple<uint8_t, uint8_t>;

// The modes, under the names the package's keywords give them: each member
// is the keyword's word (tessary.sanitize(quantize="dither") sets
// Quantize.dither).
void bind_modes(nb::module_& m) {
  using namespace tessary;
  nb::enum_<Quantize>(m, "Quantize", "How samples lose their low bits.")
      .value("truncate", Quantize::Truncate)
      .value("dither", Quantize::Dither);
  nb::enum_<Alpha>(m, "Alpha", "What becomes of transparency.")
      .value("drop", Alpha::Drop)
      .value("composite", Alpha::Composite);
  nb::enum_<Orient>(m, "Orient", "Whether a declared orientation is applied.")
      .value("none", Orient::None)
      .value("exif", Orient::Exif);
  nb::enum_<Output>(m, "Output", "What a run hands back.")
      .value("array", Output::Array)
      .value("jpeg", Output::Jpeg);
}

// The configuration as the package sets it: each field under its C++ name,
// the limits and the fit rule flattened. A fresh one holds the defaults.
void bind_config(nb::module_& m) {
  using tessary::PipelineConfig;
  nb::class_<PipelineConfig>(m, "_Config", "Every setting of one sanitizing run.")
      .def(nb::init<>())
      .def_rw("bit_depth", &PipelineConfig::bit_depth)
      .def_rw("quantize", &PipelineConfig::quantize)
      .def_rw("fine_dc", &PipelineConfig::fine_dc)
      .def_prop_rw(
          "quality", [](const PipelineConfig& c) { return Quality{c.quality.lo, c.quality.hi}; },
          [](PipelineConfig& c, const Quality& q) {
            c.quality = {std::get<0>(q), std::get<1>(q)};
          })
      .def_prop_rw(
          "max_width", [](const PipelineConfig& c) { return c.limits.max_width; },
          [](PipelineConfig& c, uint32_t v) { c.limits.max_width = v; })
      .def_prop_rw(
          "max_height", [](const PipelineConfig& c) { return c.limits.max_height; },
          [](PipelineConfig& c, uint32_t v) { c.limits.max_height = v; })
      .def_prop_rw(
          "max_file_size", [](const PipelineConfig& c) { return c.limits.max_file_size; },
          [](PipelineConfig& c, uint64_t v) { c.limits.max_file_size = v; })
      .def_prop_rw(
          "max_ratio", [](const PipelineConfig& c) { return c.limits.max_ratio; },
          [](PipelineConfig& c, uint32_t v) { c.limits.max_ratio = v; })
      .def_prop_rw(
          "ratio_min_pixels", [](const PipelineConfig& c) { return c.limits.ratio_min_pixels; },
          [](PipelineConfig& c, uint64_t v) { c.limits.ratio_min_pixels = v; })
      // Sets of formats as bits (format_bits names them): those decoded, and
      // those recognised, so that one recognised but not decoded is refused
      // as unsupported rather than unknown.
      .def_prop_rw(
          "formats", [](const PipelineConfig& c) { return c.limits.formats; },
          [](PipelineConfig& c, uint8_t v) { c.limits.formats = v; })
      .def_prop_rw(
          "known_formats", [](const PipelineConfig& c) { return c.limits.known_formats; },
          [](PipelineConfig& c, uint8_t v) { c.limits.known_formats = v; })
      .def_prop_ro_static("format_bits",
                          [](nb::handle) {
                            nb::dict bits;
                            for (int i = 0; i < tessary::kFormatCount; ++i) {
                              const tessary::FormatDescriptor& f = *tessary::kFormatRegistry[i];
                              bits[f.name] = tessary::format_bit(f.format);
                            }
                            return bits;
                          })
      .def_rw("alpha", &PipelineConfig::alpha)
      .def_prop_rw(
          "background",
          [](const PipelineConfig& c) {
            return Background{c.background[0], c.background[1], c.background[2]};
          },
          [](PipelineConfig& c, const Background& rgb) {
            c.background[0] = std::get<0>(rgb);
            c.background[1] = std::get<1>(rgb);
            c.background[2] = std::get<2>(rgb);
          })
      .def_rw("orient", &PipelineConfig::orient)
      .def_prop_rw(
          "fit_max_side", [](const PipelineConfig& c) { return c.fit.max_side; },
          [](PipelineConfig& c, uint32_t v) { c.fit.max_side = v; })
      .def_prop_rw(
          "fit_max_pixels", [](const PipelineConfig& c) { return c.fit.max_pixels; },
          [](PipelineConfig& c, uint64_t v) { c.fit.max_pixels = v; })
      .def_prop_rw(
          "fit_multiple_of", [](const PipelineConfig& c) { return c.fit.multiple_of; },
          [](PipelineConfig& c, uint32_t v) { c.fit.multiple_of = v; })
      .def_rw("output", &PipelineConfig::output)
      .def_rw("name_unsupported_codings", &PipelineConfig::name_unsupported_codings)
      .def_rw("bands", &PipelineConfig::bands)
      .def_rw("transform_roundtrip", &PipelineConfig::transform_roundtrip)
      .def_rw("threads", &PipelineConfig::threads);
}

OutputArray sanitize_array(InputArray img, uint8_t, uint8_t, uint8_t, uint8_t) {
  const int64_t channels = static_cast<int64_t>(img.shape(2));
  if (channels != 1 && channels != 3 && channels != 4)
    throw nb::value_error("channels must be 1, 3, or 4");
  throw std::runtime_error(
      "Direct array sanitization not yet implemented in C++ pipeline. Use sanitize_bytes "
      "with encoded image data.");
}

// The registry as the package and its command line see it: each format's
// name, title and file name endings, in the order signatures are tried.
nb::list format_list() {
  nb::list formats;
  for (int i = 0; i < tessary::kFormatCount; ++i) {
    const tessary::FormatDescriptor& f = *tessary::kFormatRegistry[i];
    nb::list suffixes;
    for (const char* const* s = f.suffixes; *s != nullptr; ++s) suffixes.append(nb::str(*s));
    formats.append(nb::make_tuple(nb::str(f.name), nb::str(f.title), nb::tuple(suffixes)));
  }
  return formats;
}

// The name of the format whose signature the bytes start with, or None.
nb::object format_of(nb::bytes data) {
  const tessary::FormatDescriptor* f =
      tessary::sniff_format(static_cast<const uint8_t*>(data.data()), data.size());
  return f != nullptr ? nb::object(nb::str(f->name)) : nb::none();
}

}  // namespace

NB_MODULE(tessary_ext, m) {
  m.doc() = kModuleDoc;
  using namespace tessary::defaults;
  m.def("sanitize_bytes", &sanitize_bytes, "data"_a, "bit_depth"_a = kBitDepth,
        "median_radius"_a = kMedianRadius, "jpeg_quality_lo"_a = kQualityLo,
        "jpeg_quality_hi"_a = kQualityHi, kSanitizeBytesDoc);
  bind_modes(m);
  bind_config(m);
  m.def("_sanitize", &sanitize_with, "data"_a, "config"_a,
        "The tessary package's entry point: every setting per call.");
  m.def("_sanitize_pixels", &sanitize_pixels_with, "pixels"_a, "config"_a,
        "The tessary package's entry point for decoded pictures: every setting per call.");
  m.def("_formats", &format_list,
        "The formats read, as (name, title, file name endings), in the order their "
        "signatures are tried.");
  m.def("_format_of", &format_of, "data"_a,
        "The name of the format whose signature the bytes start with, or None.");
  m.def("sanitize_array", &sanitize_array, "img"_a, "bit_depth"_a = kBitDepth,
        "median_radius"_a = kMedianRadius, "jpeg_quality_lo"_a = kQualityLo,
        "jpeg_quality_hi"_a = kQualityHi, kSanitizeArrayDoc);
  bind_base64(m);
}
