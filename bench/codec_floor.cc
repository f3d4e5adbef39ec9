// Where the time of one sanitize call goes, measured below Python with the
// library's own stage functions, and the codec floor: what decoding the input
// (libjpeg-turbo for JPEG, libspng for PNG), encoding JPEG at the same quality
// and decoding it back cost through the same codec seam (codec/codec.h) when
// nothing else runs. bench/compare.py runs this on its input files and reads
// the JSON it prints; every figure is a list of per-repeat seconds.
//
//   codec_floor [--quality Q] [--repeats N] FILE...   all rounds, one JSON
//   codec_floor [--quality Q] --serve                  a round per path on stdin
//
// Each repeat starts from a fresh arena, as each call through the module
// does, so first-touch page faults land where they land in a real call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg/libjpeg_turbo.h"
#include "formats/png/libspng.h"
#include "stages/decode_image.h"
#include "formats/jpeg/encode_buffer.h"
#include "core/arena.h"
#include "core/image_view.h"
#include "pipeline/pipeline.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"
#include "formats/format.h"
#include "gate/validate_header.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::Arena;
using tessary::ImageView;

// Stage names in pipeline order; the JSON keeps this order.
const char* const kStages[] = {"setup", "gate", "decode", "mask", "median", "encode", "redecode",
                               "copy_out"};

struct Figures {
  std::vector<double> floor;  // decode + encode + decode, nothing else
  std::map<std::string, std::vector<double>> stages;
  uint32_t width = 0;
  uint32_t height = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "codec_floor: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An encoded JPEG in the growable buffer the round trip writes into.
struct Jpeg {
  tessary::EncodeBuffer buffer;
  Jpeg() = default;
  Jpeg(const Jpeg&) = delete;
  Jpeg& operator=(const Jpeg&) = delete;
  ~Jpeg() { std::free(buffer.data); }
};

// Encodes as jpeg_roundtrip does: straight from the view's rows, padded or
// not, into a buffer started at the same capacity.
void encode(const ImageView& image, int quality, Jpeg& out) {
  out.buffer.capacity =
      tessary::encode_buffer_initial_capacity(image.width, image.height, image.channels);
  out.buffer.data = static_cast<uint8_t*>(std::malloc(out.buffer.capacity));
  if (out.buffer.data == nullptr) die("out of memory");
  const char* error = nullptr;
  if (!tessary::jpeg_encode(image, quality, out.buffer, &error) || out.buffer.size == 0 ||
      out.buffer.failed)
    die(std::string("JPEG encoding failed: ") + (error ? error : "?"));
}

// Decodes the round trip's JPEG as jpeg_roundtrip does: into packed arena rows.
ImageView redecode(const Jpeg& jpeg, const ImageView& source, Arena& arena) {
  const tessary::DecodeTarget target{source.width, source.height, source.channels,
                                     tessary::RowLayout::Packed};
  const char* error = nullptr;
  const ImageView image =
      tessary::jpeg_decode(jpeg.buffer.data, jpeg.buffer.size, target, arena, &error);
  if (!tessary::valid(image)) die(std::string("JPEG decode failed: ") + (error ? error : "?"));
  return image;
}

// The input decoded as decode_image does, through the seam directly: padded
// arena rows, held to the dimensions the header declares.
ImageView decode_input(const std::vector<uint8_t>& data, Arena& arena) {
  const tessary::ImageFormat format = tessary::detect_format(data.data(), data.size());
  if (format != tessary::ImageFormat::Jpeg && format != tessary::ImageFormat::Png)
    die("not a JPEG or PNG");
  const auto declared = tessary::parse_header_dimensions(data.data(), data.size(), format);
  if (!declared) die("unreadable header");
  const tessary::DecodeTarget target{declared->width, declared->height, 3,
                                     tessary::RowLayout::Padded};
  const char* error = nullptr;
  const ImageView image =
      format == tessary::ImageFormat::Jpeg
          ? tessary::jpeg_decode(data.data(), data.size(), target, arena, &error)
          : tessary::png_decode(data.data(), data.size(), target, arena, &error);
  if (!tessary::valid(image)) die(std::string("decode failed: ") + (error ? error : "?"));
  return image;
}

// The decode stage itself, with its own checks.
ImageView decode(const std::vector<uint8_t>& data, Arena& arena) {
  const char* error = nullptr;
  const auto header = tessary::read_image_header(data.data(), data.size());
  if (!header) die("unreadable header");
  const ImageView image = tessary::decode_image(data.data(), data.size(), *header, arena, &error);
  if (!tessary::valid(image)) die(std::string("decode failed: ") + (error ? error : "?"));
  return image;
}

// One call cut at the stage boundaries of Pipeline::run.
void time_stages(const std::vector<uint8_t>& data, int quality, Figures& f) {
  const tessary::PipelineConfig config;
  auto t = Clock::now();
  Arena arena(tessary::Pipeline::kArenaBlockSize);
  f.stages["setup"].push_back(seconds_since(t));

  t = Clock::now();
  const auto verdict = tessary::validate_header(data.data(), data.size(), config.limits);
  f.stages["gate"].push_back(seconds_since(t));
  if (verdict.code != tessary::ValidationError::Ok)
    die(std::string("refused: ") + tessary::refusal_reason(verdict.code));

  t = Clock::now();
  ImageView image = decode(data, arena);
  f.stages["decode"].push_back(seconds_since(t));

  t = Clock::now();
  tessary::reduce_bit_depth(image, config.bit_depth);
  f.stages["mask"].push_back(seconds_since(t));

  t = Clock::now();
  image = tessary::median_filter_3x3(image, arena);
  f.stages["median"].push_back(seconds_since(t));
  if (!tessary::valid(image)) die("median filter failed");

  t = Clock::now();
  Jpeg jpeg;
  encode(image, quality, jpeg);
  f.stages["encode"].push_back(seconds_since(t));

  t = Clock::now();
  const ImageView decoded = redecode(jpeg, image, arena);
  f.stages["redecode"].push_back(seconds_since(t));

  // The binding's one copy: out of the arena into the array's own storage.
  t = Clock::now();
  std::unique_ptr<uint8_t[]> out(new uint8_t[tessary::row_bytes(decoded) * decoded.height]);
  tessary::copy_rows(decoded, out.get(), tessary::row_bytes(decoded));
  f.stages["copy_out"].push_back(seconds_since(t));
  f.width = image.width;
  f.height = image.height;
}

void time_floor(const std::vector<uint8_t>& data, int quality, Figures& f) {
  const auto t = Clock::now();
  Arena arena(tessary::Pipeline::kArenaBlockSize);
  const ImageView image = decode_input(data, arena);
  Jpeg jpeg;
  encode(image, quality, jpeg);
  redecode(jpeg, image, arena);
  f.floor.push_back(seconds_since(t));
}

void print_list(const std::vector<double>& values) {
  std::printf("[");
  for (size_t i = 0; i < values.size(); ++i) std::printf("%s%.9f", i ? ", " : "", values[i]);
  std::printf("]");
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One round: the stages, then the floor, both appended to `f`.
void measure(const std::vector<uint8_t>& data, int quality, Figures& f) {
  time_stages(data, quality, f);
  time_floor(data, quality, f);
}

void print_figures(const Figures& f) {
  std::printf("{\"width\": %u, \"height\": %u, \"floor\": ", f.width, f.height);
  print_list(f.floor);
  std::printf(", \"stages\": {");
  for (size_t s = 0; s < std::size(kStages); ++s) {
    std::printf("%s\"%s\": ", s ? ", " : "", kStages[s]);
    print_list(f.stages.at(kStages[s]));
  }
  std::printf("}}");
}

constexpr const char* kUsage =
    "usage: codec_floor [--quality Q] [--repeats N] FILE...\n"
    "       codec_floor [--quality Q] --serve   (one file path per line on stdin)";

}  // namespace

int main(int argc, char** argv) {
  int quality = 80;
  int repeats = 5;
  bool serve = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--quality" || arg == "--repeats") && i + 1 < argc) {
      (arg == "--quality" ? quality : repeats) = std::atoi(argv[++i]);
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg.rfind("--", 0) == 0) {
      die(kUsage);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() == !serve || quality < 1 || quality > 100 || repeats < 1) die(kUsage);

  if (serve) {
    // One round per request, so that the caller can slot these figures into
    // its own rotation and a noisy neighbour hits them and its timings alike.
    std::string path, loaded;
    std::vector<uint8_t> data;
    while (std::getline(std::cin, path)) {
      if (path != loaded) {
        data = read_file(path);
        loaded = path;
        Figures untimed;  // first touch of the allocator for this size
        measure(data, quality, untimed);
      }
      Figures f;
      measure(data, quality, f);
      print_figures(f);
      std::printf("\n");
      std::fflush(stdout);
    }
    return 0;
  }

  std::printf("{\"quality\": %d, \"repeats\": %d, \"files\": [", quality, repeats);
  for (size_t n = 0; n < files.size(); ++n) {
    const std::vector<uint8_t> data = read_file(files[n]);
    Figures f;
    measure(data, quality, f);  // untimed: first touch of the allocator for this size
    f = Figures{};
    for (int r = 0; r < repeats; ++r) measure(data, quality, f);
    std::printf("%s\n  {\"path\": %s, \"figures\": ", n ? "," : "", json_string(files[n]).c_str());
    print_figures(f);
    std::printf("}");
    std::fflush(stdout);
  }
  std::printf("\n]}\n");
  return 0;
}
