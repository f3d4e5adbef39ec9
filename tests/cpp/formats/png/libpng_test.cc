#include "formats/png/libpng.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/arena.h"
#include "formats/decoder.h"
#include "fixtures/bytes.h"
#include "fixtures/png.h"
#include "fixtures/scribble.h"

namespace tessary {
namespace {

using fixtures::Bytes;
using fixtures::PngColor;
using fixtures::Rgb;

constexpr uint64_t kArenaBlock = 1 << 20;

DecodeTarget target_for(uint32_t width, uint32_t height, bool rgba_if_transparent = false) {
  DecodeTarget target{width, height, 3, RowLayout::Padded, rgba_if_transparent, {}};
  return target;
}

// What the reader must produce for the file's samples: grey copied to three
// channels, palette entries (black past the palette), alpha kept only when
// the caller asked for RGBA.
Bytes expected_pixels(uint32_t width, uint32_t height, PngColor color, const Bytes& samples,
                      const std::vector<Rgb>& palette, bool rgba) {
  const size_t spp = fixtures::png_samples_per_pixel(color);
  const bool alpha = rgba && (color == PngColor::GreyAlpha || color == PngColor::Rgba);
  Bytes out;
  for (size_t p = 0; p < size_t{width} * height; ++p) {
    auto at = [&](size_t k) -> uint8_t { return p * spp + k < samples.size() ? samples[p * spp + k] : 0; };
    switch (color) {
      case PngColor::Grey:
      case PngColor::GreyAlpha: out.insert(out.end(), {at(0), at(0), at(0)}); break;
      case PngColor::Rgb:
      case PngColor::Rgba: out.insert(out.end(), {at(0), at(1), at(2)}); break;
      case PngColor::Palette: {
        const Rgb entry = at(0) < palette.size() ? palette[at(0)] : Rgb{0, 0, 0};
        out.insert(out.end(), entry.begin(), entry.end());
        break;
      }
    }
    if (alpha) out.push_back(at(spp - 1));
  }
  return out;
}

// Reads the whole picture `band` rows at a time into rows `pad` bytes longer
// than the pixels, which start out holding `fill`; returns the pixel bytes,
// or empty with `error` set.
Bytes read_in_bands(const Bytes& file, const DecodeTarget& target, uint32_t band, uint8_t fill,
                    const char** error, size_t pad = 5) {
  Arena arena(kArenaBlock);
  PngRowReader rows;
  if (!rows.open(file.data(), file.size(), target, arena, error)) return {};
  const size_t row_bytes = size_t{rows.width()} * rows.channels();
  const size_t stride = row_bytes + pad;
  Bytes buffer(stride * band), out;
  while (rows.rows_left() > 0) {
    const uint32_t n = std::min(band, rows.rows_left());
    std::memset(buffer.data(), fill, buffer.size());
    if (!rows.read(buffer.data(), stride, n, error)) return {};
    for (uint32_t i = 0; i < n; ++i)
      out.insert(out.end(), buffer.begin() + i * stride, buffer.begin() + i * stride + row_bytes);
  }
  return out;
}

TEST(PngRowReader, BandsOfEverySizeGiveThePictureTheFileHolds) {
  std::vector<Rgb> palette;
  const Bytes entries = fixtures::noise(200 * 3, 5);
  for (size_t i = 0; i < 200; ++i) palette.push_back({entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]});
  struct Case {
    uint32_t width, height;
    PngColor color;
    bool flat;  // all zero: hundreds of rows inflate from one piece of input
  } cases[] = {
      {1, 1, PngColor::Rgb, false},      {7, 3, PngColor::Grey, false},
      {33, 70, PngColor::Rgb, false},    {33, 70, PngColor::Rgba, false},
      {9, 41, PngColor::GreyAlpha, false}, {64, 17, PngColor::Palette, false},
      {5, 600, PngColor::Rgb, false},    {3, 3000, PngColor::Rgb, true},
      {2, 1, PngColor::Rgba, false},     {1, 9, PngColor::Grey, false},
  };
  for (const Case& c : cases) {
    const size_t count = size_t{c.width} * c.height * fixtures::png_samples_per_pixel(c.color);
    Bytes samples = c.flat ? Bytes(count, 0) : fixtures::noise(count, c.width * 131 + c.height);
    // Indices past the palette's 200 entries too.
    for (int interlaced = 0; interlaced < 2; ++interlaced) {
      const Bytes file = fixtures::deflated_png(c.width, c.height, c.color, samples, interlaced != 0,
                                                6, palette);
      ASSERT_FALSE(file.empty());
      for (int rgba = 0; rgba < 2; ++rgba) {
        const Bytes expected =
            expected_pixels(c.width, c.height, c.color, samples, palette, rgba != 0);
        for (uint32_t band : {1u, 4u, 16u, c.height}) {
          SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " colour " +
                       std::to_string(static_cast<int>(c.color)) + (interlaced ? " interlaced" : "") +
                       (rgba ? " rgba" : "") + " band " + std::to_string(band));
          const char* error = nullptr;
          EXPECT_EQ(read_in_bands(file, target_for(c.width, c.height, rgba != 0), band, 0xA5, &error),
                    expected)
              << (error != nullptr ? error : "");
        }
      }
    }
  }
}

// png_decode is the reader asked for every row at once, into the arena.
TEST(PngRowReader, WholePictureDecodeMatchesTheBands) {
  const Bytes samples = fixtures::noise(40 * 30 * 4, 9);
  for (bool interlaced : {false, true}) {
    const Bytes file = fixtures::deflated_png(40, 30, PngColor::Rgba, samples, interlaced);
    for (bool rgba : {false, true}) {
      Arena arena(kArenaBlock);
      const char* error = "not touched";
      const ImageView v = png_decode(file.data(), file.size(), target_for(40, 30, rgba), arena, &error);
      ASSERT_TRUE(valid(v)) << error;
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(v.channels, rgba ? 4u : 3u);
      EXPECT_EQ(v.stride % 64, 0u);
      Bytes packed;
      for (uint32_t y = 0; y < v.height; ++y)
        packed.insert(packed.end(), row_at(v, y), row_at(v, y) + row_bytes(v));
      EXPECT_EQ(packed, expected_pixels(40, 30, PngColor::Rgba, samples, {}, rgba));
    }
  }
}

// A 1x1 picture whose zlib stream goes on for 2 GiB of zeros (a 2 MB file,
// the same deflated megabyte again and again): the reader stops feeding the
// library once the row is in, so what it reads is bounded by its piece size,
// not by the stream. The stream's checksum, which the copies break, is never
// reached.
TEST(PngRowReader, InputPastTheLastRowIsNeverRead) {
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::vector<uint8_t> out(4 << 20);
  auto squeeze = [&](const uint8_t* in, size_t size, int flush) {
    Bytes piece;
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      piece.insert(piece.end(), out.data(), z.next_out);
    } while (z.avail_out == 0);
    return piece;
  };
  const uint8_t row[4] = {0, 10, 20, 30};
  Bytes stream = squeeze(row, sizeof row, Z_FULL_FLUSH);
  const Bytes zeros(1 << 20, 0);
  const Bytes megabyte = squeeze(zeros.data(), zeros.size(), Z_FULL_FLUSH);
  for (int i = 0; i < 2048; ++i) fixtures::append(stream, megabyte);
  fixtures::append(stream, squeeze(nullptr, 0, Z_FINISH));
  deflateEnd(&z);

  Bytes ihdr;
  fixtures::append_be32(ihdr, 1);
  fixtures::append_be32(ihdr, 1);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Bytes file = fixtures::png_signature();
  fixtures::append_png_chunk(file, "IHDR", ihdr);
  fixtures::append_png_chunk(file, "IDAT", stream);
  fixtures::append_png_chunk(file, "IEND", {});
  ASSERT_GT(file.size(), size_t{2} << 20);

  Arena arena(kArenaBlock);
  PngRowReader rows;
  const char* error = nullptr;
  ASSERT_TRUE(rows.open(file.data(), file.size(), target_for(1, 1), arena, &error)) << error;
  uint8_t pixel[3] = {};
  ASSERT_TRUE(rows.read(pixel, 3, 1, &error)) << error;
  EXPECT_EQ(Bytes(pixel, pixel + 3), (Bytes{10, 20, 30}));
  // Signature and IHDR, then one piece of the IDAT payload at most.
  EXPECT_LE(rows.bytes_fed(), uint64_t{64 << 10} + 41) << "fed past the picture";
}

// Rows missing at the end of the data refuse the file as cut off, after the
// rows that did arrive; a file cut anywhere after its last row's data (its
// zlib checksum, the IDAT checksum, IEND) still decodes.
TEST(PngRowReader, DataEndingBeforeTheLastRowIsTruncatedAfterItIsNot) {
  const uint32_t width = 24, height = 40;
  const Bytes samples = fixtures::noise(width * height * 3, 21);
  const Bytes expected = expected_pixels(width, height, PngColor::Rgb, samples, {}, false);
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive rows");
    const Bytes file = fixtures::deflated_png(width, height, PngColor::Rgb, samples, interlaced, 0);
    const size_t iend = file.size() - 12, idat_end = iend - 4;
    for (size_t keep : {idat_end - 4, idat_end, iend, iend + 6}) {
      const Bytes cut(file.begin(), file.begin() + keep);
      for (uint32_t band : {3u, height}) {
        const char* error = nullptr;
        EXPECT_EQ(read_in_bands(cut, target_for(width, height), band, 0, &error), expected)
            << keep << " of " << file.size() << ": " << (error ? error : "");
      }
    }
    // Stored (level 0) rows: half the file holds about half the rows.
    const Bytes half(file.begin(), file.begin() + file.size() / 2);
    Arena arena(kArenaBlock);
    PngRowReader rows;
    const char* error = nullptr;
    ASSERT_TRUE(rows.open(half.data(), half.size(), target_for(width, height), arena, &error));
    Bytes band(size_t{width} * 3 * 4);
    bool failed = false;
    uint32_t read = 0;
    while (rows.rows_left() > 0 && !failed) {
      failed = !rows.read(band.data(), width * 3, 4, &error);
      if (!failed) read += 4;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, kTruncated);
    if (!interlaced) EXPECT_GT(read, 0u) << "the rows before the cut come out";
    EXPECT_FALSE(rows.read(band.data(), width * 3, 1, &error)) << "a failed reader only closes";
  }
}

Bytes with_chunk_before_idat(const Bytes& file, const char (&type)[5], const Bytes& payload) {
  const size_t idat = 8 + 25;  // signature, IHDR
  Bytes chunk;
  fixtures::append_png_chunk(chunk, type, payload);
  Bytes out = file;
  out.insert(out.begin() + idat, chunk.begin(), chunk.end());
  return out;
}

// The file's one IDAT split in two after `first` bytes of its payload; the
// first piece's checksum broken when `break_first_crc`.
Bytes split_idat(const Bytes& file, size_t first, bool break_first_crc) {
  const size_t idat = 8 + 25;  // signature, IHDR
  const size_t length = (size_t{file[idat]} << 24) | (file[idat + 1] << 16) | (file[idat + 2] << 8) | file[idat + 3];
  const Bytes payload(file.begin() + idat + 8, file.begin() + idat + 8 + length);
  Bytes out(file.begin(), file.begin() + idat);
  fixtures::append_png_chunk(out, "IDAT", Bytes(payload.begin(), payload.begin() + first));
  if (break_first_crc) out.back() ^= 1;
  fixtures::append_png_chunk(out, "IDAT", Bytes(payload.begin() + first, payload.end()));
  out.insert(out.end(), file.begin() + idat + 12 + length, file.end());
  return out;
}

TEST(PngRowReader, DamagedChunksAndWrongHeadersAreRefusedWithTheirReason) {
  const Bytes samples = fixtures::noise(6 * 5 * 3, 3);
  const Bytes good = fixtures::deflated_png(6, 5, PngColor::Rgb, samples, false);
  const Bytes expected = expected_pixels(6, 5, PngColor::Rgb, samples, {}, false);

  Bytes ihdr_crc = good;
  ihdr_crc[8 + 8 + 13] ^= 1;
  Bytes text_crc = with_chunk_before_idat(good, "tEXt", {'a', 0, 'b'});
  text_crc[8 + 25 + 8 + 3] ^= 1;
  Bytes huge_text = with_chunk_before_idat(good, "tEXt", {'a', 0, 'b'});
  huge_text[8 + 25] = 0x80;  // a length of 2^31 and more
  Bytes past_the_end = with_chunk_before_idat(good, "tEXt", {'a', 0, 'b'});
  past_the_end[8 + 25 + 1] = 0x10;  // 1 MiB, in a file of a few hundred bytes

  struct Case {
    const char* what;
    Bytes file;
    uint32_t width, height;
    const char* contains;  // null: decodes to `expected`
  } cases[] = {
      {"IHDR checksum", ihdr_crc, 6, 5, "CRC"},
      {"IDAT split in two", split_idat(good, 20, false), 6, 5, nullptr},
      {"checksum of an IDAT before the last", split_idat(good, 20, true), 6, 5, "CRC"},
      {"ancillary checksum: chunk dropped", text_crc, 6, 5, nullptr},
      {"chunk length of 2^31", huge_text, 6, 5, "libpng"},
      {"chunk running past the file", past_the_end, 6, 5, kTruncated},
      {"narrower than the target", good, 7, 5, kFrameMismatch},
      {"wider than the target", good, 5, 5, "IHDR"},
      {"signature only", fixtures::png_signature(), 6, 5, kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t band : {2u, c.height}) {
      const char* error = nullptr;
      const Bytes got = read_in_bands(c.file, target_for(c.width, c.height), band, 0, &error);
      if (c.contains == nullptr) {
        EXPECT_EQ(got, expected) << (error ? error : "");
      } else {
        EXPECT_TRUE(got.empty());
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::strstr(error, c.contains), nullptr) << error;
      }
    }
  }
}

TEST(PngRowReader, ReadsPastThePictureOrWithoutAnOpenFileAreRefused) {
  const Bytes file = fixtures::deflated_png(4, 4, PngColor::Grey, fixtures::noise(16, 1), false);
  Arena arena(kArenaBlock);
  PngRowReader rows;
  uint8_t buffer[4 * 3 * 5] = {};
  const char* error = nullptr;
  EXPECT_FALSE(rows.read(buffer, 12, 1, &error)) << "not open";
  ASSERT_TRUE(rows.open(file.data(), file.size(), target_for(4, 4), arena, &error));
  EXPECT_FALSE(rows.read(buffer, 12, 5, &error)) << "five rows of four";
  EXPECT_FALSE(rows.read(buffer, 12, 1, &error)) << "a failed reader only closes";
  ASSERT_TRUE(rows.open(file.data(), file.size(), target_for(4, 4), arena, &error)) << "reopened";
  EXPECT_FALSE(rows.read(buffer, 11, 1, &error)) << "stride shorter than a row";
  DecodeTarget rgba = target_for(4, 4);
  rgba.channels = 4;
  EXPECT_FALSE(rows.open(file.data(), file.size(), rgba, arena, &error));
  rows.close();
  rows.close();
}

// Whatever memory held before (the band, the heap the library allocates
// from, the stack), the same file gives the same bytes: nothing the decoder
// hands out was left unwritten. Palette indices past PLTE, interlaced rows
// and RGBA included.
TEST(PngRowReader, OutputDoesNotDependOnWhatMemoryHeldBefore) {
  const std::vector<Rgb> two = {{1, 2, 3}, {200, 100, 50}};
  Bytes indices = fixtures::noise(19 * 13, 4);
  const Bytes rgba = fixtures::noise(19 * 13 * 4, 6);
  const Bytes inputs[] = {
      fixtures::deflated_png(19, 13, PngColor::Palette, indices, false, 6, two),
      fixtures::deflated_png(19, 13, PngColor::Palette, indices, true, 6, two),
      fixtures::deflated_png(19, 13, PngColor::Rgba, rgba, true),
      fixtures::deflated_png(19, 13, PngColor::Rgba, rgba, false),
  };
  for (const Bytes& file : inputs) {
    for (bool as_rgba : {false, true}) {
      Bytes first;
      for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
        fixtures::scribble_heap(fill);
        fixtures::scribble_stack(fill);
        const char* error = nullptr;
        const Bytes got = read_in_bands(file, target_for(19, 13, as_rgba), 3, fill, &error);
        ASSERT_FALSE(got.empty()) << error;
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << "fill " << int{fill};
      }
    }
  }
}

}  // namespace
}  // namespace tessary
