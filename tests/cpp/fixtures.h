#pragma once

// Byte-level builders for the test fixtures. Header-only; each group of
// helpers lives in its own namespace so that files can share this header
// without their helper names colliding.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tessary {

// ---------------------------------------------------------------------------
// Gate fixtures: hand-made PNG / JPEG / WebP headers and small, fully valid
// PNG files written with stored (uncompressed) deflate blocks, so no zlib is
// needed to produce something a real decoder accepts.
// ---------------------------------------------------------------------------
namespace gate_fixtures {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline void append_be16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void append_be32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Concatenates byte strings: cat({soi, app0, sof}).
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// Pads (with `fill`) or keeps `bytes` so that it is exactly `size` long;
// never truncates.
inline Bytes padded_to(Bytes bytes, size_t size, uint8_t fill = 0) {
  if (bytes.size() < size) bytes.resize(size, fill);
  return bytes;
}

// CRC-32 as PNG uses it (reflected, polynomial 0xEDB88320).
inline uint32_t png_crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline uint32_t zlib_adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

inline const Bytes& png_signature() {
  static const Bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return sig;
}

// length, type, data, CRC over type and data.
inline void append_png_chunk(Bytes& out, const char (&type)[5], const Bytes& data) {
  append_be32(out, static_cast<uint32_t>(data.size()));
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  append(out, data);
  append_be32(out, png_crc32(out.data() + type_at, out.size() - type_at));
}

// The first 24 bytes of a PNG: signature, IHDR length and type, width and
// height. Everything the header reader looks at and nothing more.
inline Bytes png_header_prefix(uint32_t width, uint32_t height, const char (&type)[5] = "IHDR") {
  Bytes out = png_signature();
  append_be32(out, 13);
  out.insert(out.end(), type, type + 4);
  append_be32(out, width);
  append_be32(out, height);
  return out;
}

// Signature plus a complete IHDR chunk (8-bit samples, no interlace).
// color_type: 0 grey, 2 RGB, 6 RGBA.
inline Bytes png_with_ihdr(uint32_t width, uint32_t height, uint8_t color_type = 2) {
  Bytes ihdr;
  append_be32(ihdr, width);
  append_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  Bytes out = png_signature();
  append_png_chunk(out, "IHDR", ihdr);
  return out;
}

// A zlib stream made of stored deflate blocks (at most 65535 bytes each).
inline Bytes zlib_stored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    const bool last = at + n == raw.size();
    out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  append_be32(out, zlib_adler32(raw.data(), raw.size()));
  return out;
}

// A complete, decodable 8-bit PNG with a deterministic gradient, filter type
// 0 on every row and one stored-deflate IDAT. color_type: 0, 2 or 6.
inline Bytes stored_png(uint32_t width, uint32_t height, uint8_t color_type = 2) {
  const uint32_t channels = color_type == 0 ? 1 : color_type == 6 ? 4 : 3;
  Bytes raw;
  raw.reserve(size_t{height} * (1 + size_t{width} * channels));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        raw.push_back(static_cast<uint8_t>(x * 7 + y * 13 + c * 61));
  }
  Bytes out = png_with_ihdr(width, height, color_type);
  append_png_chunk(out, "IDAT", zlib_stored(raw));
  append_png_chunk(out, "IEND", {});
  return out;
}

// A copy of the first `size` bytes of `bytes` in a heap block of exactly
// `size` bytes (new[] even for size 0), so that AddressSanitizer reports any
// read past the end.
class ExactBuffer {
 public:
  ExactBuffer(const Bytes& bytes, size_t size) : data_(new uint8_t[size]), size_(size) {
    for (size_t i = 0; i < size; ++i) data_[i] = bytes[i];
  }
  explicit ExactBuffer(const Bytes& bytes) : ExactBuffer(bytes, bytes.size()) {}
  const uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

inline Bytes jpeg_soi() { return {0xFF, 0xD8}; }

// A marker segment: FF, code, big-endian length (counting itself), body.
inline Bytes jpeg_segment(uint8_t marker, const Bytes& body) {
  Bytes out = {0xFF, marker};
  append_be16(out, static_cast<uint16_t>(body.size() + 2));
  append(out, body);
  return out;
}

// A marker that stands alone (TEM, RSTn, EOI, ...).
inline Bytes jpeg_marker(uint8_t marker) { return {0xFF, marker}; }

inline Bytes jpeg_app0_jfif() {
  return jpeg_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

// A frame header of the given type: precision 8, height, width, three
// components (length 17). Height comes before width in the frame header.
inline Bytes jpeg_frame(uint8_t marker, uint16_t height, uint16_t width) {
  Bytes body = {8};
  append_be16(body, height);
  append_be16(body, width);
  body.insert(body.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  return jpeg_segment(marker, body);
}

// SOI, APP0 (JFIF), then a baseline frame header.
inline Bytes jpeg_header(uint16_t width, uint16_t height, uint8_t frame_marker = 0xC0) {
  return cat({jpeg_soi(), jpeg_app0_jfif(), jpeg_frame(frame_marker, height, width)});
}

// "RIFF", size, "WEBP", then a VP8L chunk tag; enough for the magic test.
inline Bytes webp_header() {
  return {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0x10, 0, 0, 0};
}

}  // namespace gate_fixtures
}  // namespace tessary

// ---------------------------------------------------------------------------
// Codec fixtures: complete PNG files of every colour type the decoder meets
// (grey, RGB, palette, grey+alpha, RGBA; 8 and 16 bits per sample), JPEG files
// written by the same encoder the round trip uses, and pixel patterns.
// ---------------------------------------------------------------------------
#include <array>
#include <cstring>

#include <cstdlib>

#include "codec/codec.h"
#include "core/image_view.h"

#include <gtest/gtest.h>

namespace tessary {
namespace fixtures {

// A stage's failure value: every field zero.
inline void expect_empty(const ImageView& v) {
  EXPECT_EQ(v.pixels, nullptr);
  EXPECT_EQ(v.width, 0u);
  EXPECT_EQ(v.height, 0u);
  EXPECT_EQ(v.channels, 0u);
  EXPECT_EQ(v.stride, 0u);
}

inline bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

using Bytes = std::vector<uint8_t>;

enum class PngColor : uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

// Samples per pixel as stored in the file (a palette pixel is one index).
inline uint32_t png_samples_per_pixel(PngColor color) {
  switch (color) {
    case PngColor::Grey: return 1;
    case PngColor::Rgb: return 3;
    case PngColor::Palette: return 1;
    case PngColor::GreyAlpha: return 2;
    case PngColor::Rgba: return 4;
  }
  return 0;
}

using Rgb = std::array<uint8_t, 3>;

// A complete, non-interlaced PNG. `samples` holds the image rows back to back
// exactly as the file stores them, without the filter bytes: width *
// samples-per-pixel samples per row, one byte each at bit depth 8, two bytes
// each (big-endian) at bit depth 16; for a palette image one index byte per
// pixel. `palette` becomes the PLTE chunk (palette images only; its entry
// count is whatever is given, so indices may point past it on purpose) and
// `palette_alpha`, when not empty, a tRNS chunk. Every row uses filter type 0
// and the data goes into one stored-deflate IDAT, so no compression library
// is involved.
inline Bytes png(uint32_t width, uint32_t height, PngColor color, uint8_t bit_depth,
                 const Bytes& samples, const std::vector<Rgb>& palette = {},
                 const Bytes& palette_alpha = {}) {
  using gate_fixtures::append_be32;
  using gate_fixtures::append_png_chunk;
  const size_t row_bytes = size_t{width} * png_samples_per_pixel(color) * (bit_depth / 8);
  Bytes raw;
  raw.reserve(size_t{height} * (row_bytes + 1));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type: none
    const size_t at = size_t{y} * row_bytes;
    for (size_t i = 0; i < row_bytes; ++i) raw.push_back(at + i < samples.size() ? samples[at + i] : 0);
  }

  Bytes ihdr;
  append_be32(ihdr, width);
  append_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {bit_depth, static_cast<uint8_t>(color), 0, 0, 0});

  Bytes out = gate_fixtures::png_signature();
  append_png_chunk(out, "IHDR", ihdr);
  if (color == PngColor::Palette) {
    Bytes plte;
    for (const Rgb& entry : palette) plte.insert(plte.end(), entry.begin(), entry.end());
    append_png_chunk(out, "PLTE", plte);
    if (!palette_alpha.empty()) append_png_chunk(out, "tRNS", palette_alpha);
  }
  append_png_chunk(out, "IDAT", gate_fixtures::zlib_stored(raw));
  append_png_chunk(out, "IEND", {});
  return out;
}

// Deterministic, well-mixed bytes (xorshift32): neighbouring values are
// unrelated, so a misplaced row, column or channel cannot go unnoticed.
inline Bytes noise(size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t s = seed * 2654435761u + 0x9E3779B9u;
  if (s == 0) s = 1;
  for (uint8_t& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

// A smooth picture with distinct rows and channels, width * channels bytes per
// row, rows packed: JPEG keeps it close, so a round-tripped copy can be told
// apart from a shifted or swapped one.
inline Bytes gradient(uint32_t width, uint32_t height, uint32_t channels) {
  Bytes out(size_t{width} * height * channels);
  const uint32_t x_span = width > 1 ? width - 1 : 1;
  const uint32_t y_span = height > 1 ? height - 1 : 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // Even channels run left to right, odd ones top to bottom.
        const uint32_t ramp = c % 2 == 0 ? x * 150 / x_span : y * 150 / y_span;
        out[(size_t{y} * width + x) * channels + c] = static_cast<uint8_t>(40 + c * 20 + ramp);
      }
  return out;
}

// Baseline JPEG of packed rows (width * channels bytes each) written by the
// encoder the round trip uses. Empty when the encoder fails.
inline Bytes jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                  int quality) {
  const ImageView view{const_cast<uint8_t*>(pixels), width, height, channels, width * channels};
  EncodeBuffer buffer{static_cast<uint8_t*>(std::malloc(4096)), 0, 4096, false};
  Bytes out;
  if (buffer.data != nullptr && jpeg_encode(view, quality, buffer, nullptr))
    out.assign(buffer.data, buffer.data + buffer.size);
  std::free(buffer.data);
  return out;
}

// The meaningful bytes of a view: the first width * channels bytes of every
// row, rows packed. Whatever lies between a row's end and the stride is left
// out.
inline Bytes packed_rows(const ImageView& view) {
  Bytes out(row_bytes(view) * view.height);
  copy_rows(view, out.data(), row_bytes(view));
  return out;
}

}  // namespace fixtures
}  // namespace tessary
