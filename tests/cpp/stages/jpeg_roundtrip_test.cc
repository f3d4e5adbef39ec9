#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

// Declarations only: the library itself is compiled into tessary_core.

#include "stages/decode_image.h"
#include "formats/jpeg/encode_buffer.h"
#include "stages/jpeg_roundtrip.h"
#include "core/secure_random.h"
#include "core/arena.h"
#include "fixtures/bytes.h"
#include "fixtures/jpeg.h"
#include "fixtures/png.h"
#include "fixtures/views.h"

namespace tessary {
namespace {

using fixtures::aligned64;
using fixtures::Bytes;
using fixtures::expect_empty;
using fixtures::PngColor;

constexpr uint64_t kArenaBlock = 1 << 20;

// A random source that hands out a fixed sequence and counts the requests.
// An entry of -1, or running past the end, is a failed request.
struct Script {
  std::vector<int> bytes;
  int requests = 0;

  ByteSource source() { return ByteSource{next, this}; }

  static bool next(void* context, uint8_t* out) {
    auto* self = static_cast<Script*>(context);
    const size_t i = static_cast<size_t>(self->requests++);
    if (i >= self->bytes.size() || self->bytes[i] < 0) return false;
    *out = static_cast<uint8_t>(self->bytes[i]);
    return true;
  }
};

// Script{} for the range (1, 100) whose one byte selects quality q.
Script quality_byte(int q) { return Script{{q - 1}}; }

// The round trip done by hand through the codec seam: packed rows encoded at
// `quality`, decoded back asking for the same channel count.
Bytes by_hand(const Bytes& packed, uint32_t width, uint32_t height, uint32_t channels,
              int quality) {
  const Bytes jpeg = fixtures::jpeg(packed.data(), width, height, channels, quality);
  EXPECT_FALSE(jpeg.empty());
  Arena arena(kArenaBlock);
  const DecodeTarget target{width, height, channels, RowLayout::Packed};
  const ImageView back = jpeg_decode(jpeg.data(), jpeg.size(), target, arena, nullptr);
  EXPECT_NE(back.pixels, nullptr);
  if (back.pixels == nullptr) return {};
  return Bytes(back.pixels, back.pixels + size_t{width} * height * channels);
}

// The markers of a JPEG file in order, with the SOF segment's bytes kept.
struct Markers {
  std::vector<uint8_t> codes;
  Bytes frame;  // SOF segment payload
};

Markers scan_markers(const Bytes& jpeg) {
  Markers m;
  size_t i = 2;  // after SOI
  m.codes.push_back(0xD8);
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t code = jpeg[i + 1];
    m.codes.push_back(code);
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (code == 0xC0 || code == 0xC2) m.frame.assign(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
    if (code == 0xDA) break;  // entropy-coded data follows
    i += 2 + length;
  }
  if (jpeg.size() >= 2 && jpeg[jpeg.size() - 2] == 0xFF) m.codes.push_back(jpeg.back());
  return m;
}

// A view over `storage` with rows `stride` bytes apart holding `packed`; the
// bytes between a row's end and the next row are noise, so a stage that
// reads them changes its output.
ImageView padded_view(Bytes& storage, const Bytes& packed, uint32_t width, uint32_t height,
                      uint32_t channels, uint32_t stride) {
  storage = fixtures::noise(size_t{stride} * height, stride + channels);
  const ImageView rows{const_cast<uint8_t*>(packed.data()), width, height, channels,
                       width * channels};
  copy_rows(rows, storage.data(), stride);
  return ImageView{storage.data(), width, height, channels, stride};
}

// ---------------------------------------------------------------------------
// Arguments and messages
// ---------------------------------------------------------------------------

TEST(JpegRoundtrip, RefusedArgumentsGiveTheirMessageBeforeAnyDraw) {
  uint8_t pixels[4 * 12] = {};
  const ImageView good{pixels, 4, 4, 3, 12};
  const char* kInvalid = "jpeg_roundtrip: invalid input ImageView";
  const char* kOrder = "jpeg_roundtrip: quality_lo > quality_hi";
  const char* kRange = "jpeg_roundtrip: quality must be in [1, 100]";
  struct Case {
    const char* what;
    ImageView view;
    uint8_t lo, hi;
    const char* expected;
  } cases[] = {
      {"(0, 0)", good, 0, 0, kRange},
      {"(101, 100)", good, 101, 100, kOrder},
      {"(50, 101)", good, 50, 101, kRange},
      {"(0, 50)", good, 0, 50, kRange},
      {"(101, 101)", good, 101, 101, kRange},
      {"(100, 99)", good, 100, 99, kOrder},
      {"(255, 1)", good, 255, 1, kOrder},
      {"two channels", {pixels, 4, 4, 2, 12}, 70, 85, kInvalid},
      {"five channels", {pixels, 2, 2, 5, 12}, 70, 85, kInvalid},
      {"stride one byte short", {pixels, 4, 4, 3, 11}, 70, 85, kInvalid},
      {"no pixels", {nullptr, 4, 4, 3, 12}, 70, 85, kInvalid},
      {"zero width", {pixels, 0, 4, 3, 12}, 70, 85, kInvalid},
      {"zero height", {pixels, 4, 0, 3, 12}, 70, 85, kInvalid},
      // The view is judged before the qualities.
      {"bad view and (0, 0)", {pixels, 4, 4, 2, 12}, 0, 0, kInvalid},
      {"bad view and (101, 100)", {nullptr, 4, 4, 3, 12}, 101, 100, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arena arena(kArenaBlock);
    Script script{{0, 0, 0}};
    const char* error = "not touched";
    expect_empty(jpeg_roundtrip(c.view, arena, c.lo, c.hi, &error, script.source()));
    EXPECT_STREQ(error, c.expected);
    EXPECT_EQ(script.requests, 0);
    EXPECT_EQ(arena.first_block()->used, 0u);
    expect_empty(jpeg_roundtrip(c.view, arena, c.lo, c.hi, nullptr));
  }
}

// ---------------------------------------------------------------------------
// Drawing the quality
// ---------------------------------------------------------------------------

// Every byte value fed as the first draw, followed by a failed request: an
// accepted byte ends drawing after one request, a rejected one asks again and
// then falls back to the middle of the range.
TEST(DrawJpegQuality, EveryByteValueForSeveralRanges) {
  struct Case {
    uint8_t lo, hi;
    int accepted;  // bytes 0 .. accepted-1 are kept, the rest drawn again
  } cases[] = {
      {50, 50, 256}, {70, 85, 256}, {1, 100, 200}, {90, 91, 256},
      {1, 3, 255},   {1, 7, 252},   {100, 100, 256}, {37, 100, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << int{c.lo} << ", " << int{c.hi} << ")");
    const int range = c.hi - c.lo + 1;
    const int middle = c.lo + range / 2;
    std::vector<int> hits(range, 0);
    for (int byte = 0; byte < 256; ++byte) {
      Script script{{byte, -1}};
      const int q = draw_jpeg_quality(c.lo, c.hi, script.source());
      if (byte < c.accepted) {
        EXPECT_EQ(script.requests, 1) << "byte " << byte << " was not accepted";
        EXPECT_EQ(q, c.lo + byte % range) << "byte " << byte;
        if (q >= c.lo && q <= c.hi) ++hits[q - c.lo];
      } else {
        EXPECT_EQ(script.requests, 2) << "byte " << byte << " was not rejected";
        EXPECT_EQ(q, middle) << "byte " << byte;
      }
    }
    // Among the accepted bytes every quality is equally likely.
    for (int i = 0; i < range; ++i) EXPECT_EQ(hits[i], c.accepted / range) << "quality " << c.lo + i;
  }
}

TEST(DrawJpegQuality, FallsBackToTheMiddleWhenTheSourceFails) {
  struct Case {
    uint8_t lo, hi, expected;
  } cases[] = {{70, 85, 78}, {1, 100, 51}, {90, 91, 91}, {50, 50, 50}, {1, 3, 2}, {1, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << int{c.lo} << ", " << int{c.hi} << ")");
    Script always_fails{{}};
    EXPECT_EQ(draw_jpeg_quality(c.lo, c.hi, always_fails.source()), c.expected);
    EXPECT_EQ(always_fails.requests, 1) << "a failed request must end drawing at once";
  }
  // A failure after some rejected bytes ends drawing the same way; the byte
  // after it is never asked for.
  Script fails_late{{255, 255, 255, -1, 0}};
  EXPECT_EQ(draw_jpeg_quality(1, 100, fails_late.source()), 51);
  EXPECT_EQ(fails_late.requests, 4);
}

TEST(DrawJpegQuality, SixteenRequestsAtMost) {
  const std::vector<int> rejected(15, 255);
  struct Case {
    const char* what;
    uint8_t lo, hi;
    std::vector<int> bytes;
    int expected_quality, expected_requests;
  } cases[] = {
      {"15 rejected, then 41", 1, 100, [&] { auto b = rejected; b.push_back(41); return b; }(), 42, 16},
      {"16 rejected, 17th never asked", 1, 100,
       [&] { auto b = rejected; b.push_back(200); b.push_back(41); return b; }(), 51, 16},
      {"40 rejected", 1, 3, std::vector<int>(40, 255), 2, 16},
      {"rejected bytes of every kind", 1, 100,
       {200, 201, 210, 220, 230, 240, 250, 255, 254, 253, 252, 251, 249, 248, 247, 199}, 100, 16},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script{c.bytes};
    EXPECT_EQ(draw_jpeg_quality(c.lo, c.hi, script.source()), c.expected_quality);
    EXPECT_EQ(script.requests, c.expected_requests);
  }
}

// The operating system's source: every request succeeds and every quality of
// the default range turns up (16 values in 4000 draws: missing one has a
// probability far below 1e-100).
TEST(DrawJpegQuality, SystemSourceCoversTheRange) {
  uint8_t byte = 0;
  EXPECT_TRUE(secure_random_byte(&byte));
  std::set<int> seen;
  for (int i = 0; i < 4000; ++i) {
    const int q = draw_jpeg_quality(70, 85, system_byte_source());
    ASSERT_GE(q, 70);
    ASSERT_LE(q, 85);
    seen.insert(q);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// ---------------------------------------------------------------------------
// The encode buffer
// ---------------------------------------------------------------------------

TEST(EncodeBuffer, InitialCapacityIsHalfTheRawSize) {
  struct Case {
    uint32_t width, height, channels;
    uint64_t expected;
  } cases[] = {
      {1, 1, 1, 4096},  // half of one byte is nothing
      {1, 1, 3, 1},
      {2, 1, 1, 1},
      {5, 4, 3, 30},
      {7, 3, 1, 10},
      {640, 480, 3, 460800},
      // 65535 * 65535 * 4 wraps 32 bits.
      {65535, 65535, 4, 8589672450ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_buffer_initial_capacity(c.width, c.height, c.channels), c.expected)
        << c.width << "x" << c.height << "x" << c.channels;
}

TEST(EncodeBuffer, GrowsByDoublingAndKeepsTheBytes) {
  EncodeBuffer buffer{static_cast<uint8_t*>(std::malloc(4)), 0, 4, false};
  ASSERT_NE(buffer.data, nullptr);
  const Bytes stream = fixtures::noise(100, 9);
  struct Step {
    int length;
    uint64_t capacity_after;
  } steps[] = {
      {3, 4},    // fits
      {1, 4},    // exactly full
      {1, 8},    // doubled
      {10, 16},  // 15 needed: doubled once is enough
      {20, 35},  // 35 needed: doubling to 32 is not, so 35
      {30, 70},  // 65 needed: doubled
      {0, 70},   // nothing to add
      {35, 140},
  };
  uint64_t written = 0;
  for (const Step& s : steps) {
    Bytes piece(stream.begin() + written, stream.begin() + written + s.length);
    encode_buffer_append(&buffer, piece.data(), s.length);
    written += s.length;
    EXPECT_EQ(buffer.size, written);
    EXPECT_EQ(buffer.capacity, s.capacity_after) << "after " << written << " bytes";
    EXPECT_FALSE(buffer.failed);
  }
  EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.size), Bytes(stream.begin(), stream.begin() + written));
  std::free(buffer.data);

  // Starting from nothing, the first write allocates exactly what it needs.
  EncodeBuffer empty;
  encode_buffer_append(&empty, const_cast<uint8_t*>(stream.data()), 5);
  EXPECT_EQ(empty.size, 5u);
  EXPECT_EQ(empty.capacity, 5u);
  ASSERT_NE(empty.data, nullptr);
  EXPECT_EQ(Bytes(empty.data, empty.data + 5), Bytes(stream.begin(), stream.begin() + 5));
  std::free(empty.data);
}

TEST(EncodeBuffer, AFailedBufferIgnoresLaterWrites) {
  uint8_t piece[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EncodeBuffer buffer{static_cast<uint8_t*>(std::malloc(16)), 0, 16, false};
  ASSERT_NE(buffer.data, nullptr);
  encode_buffer_append(&buffer, piece, 4);
  uint8_t* const block = buffer.data;
  buffer.failed = true;
  for (int length : {1, 8, 40}) encode_buffer_append(&buffer, piece, length);
  EXPECT_EQ(buffer.size, 4u);
  EXPECT_EQ(buffer.capacity, 16u);
  EXPECT_EQ(buffer.data, block);
  EXPECT_EQ(Bytes(buffer.data, buffer.data + 4), Bytes(piece, piece + 4));
  std::free(buffer.data);
}

#if defined(__SANITIZE_ADDRESS__)
#define TESSARY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARY_ASAN 1
#endif
#endif

// A grow that cannot be served sets the flag and leaves the old block in
// place for the owner to free. The size fields are pretended so that the
// doubled capacity (2^62 bytes, beyond any address space) can never be
// allocated.
TEST(EncodeBuffer, AGrowThatFailsSetsTheFlagAndKeepsTheOldBlock) {
#ifdef TESSARY_ASAN
  GTEST_SKIP() << "AddressSanitizer aborts on a 2^62-byte request instead of failing it";
#else
  uint8_t piece[4] = {9, 9, 9, 9};
  uint8_t* const block = static_cast<uint8_t*>(std::malloc(16));
  ASSERT_NE(block, nullptr);
  const uint64_t huge = uint64_t{1} << 61;
  EncodeBuffer buffer{block, huge, huge, false};
  encode_buffer_append(&buffer, piece, 4);
  EXPECT_TRUE(buffer.failed);
  EXPECT_EQ(buffer.data, block);
  EXPECT_EQ(buffer.size, huge);
  EXPECT_EQ(buffer.capacity, huge);
  encode_buffer_append(&buffer, piece, 4);
  EXPECT_EQ(buffer.size, huge);
  std::free(buffer.data);
#endif
}

// ---------------------------------------------------------------------------
// The round trip
// ---------------------------------------------------------------------------

// Rows 64 bytes apart come back packed, 15 bytes apart, and each row is the
// JPEG copy of the same source row: exactly what encoding the packed rows at
// the drawn quality and decoding them gives.
TEST(JpegRoundtrip, PaddedRowsComeBackPackedAsTheirLossyCopy) {
  const uint32_t width = 5, height = 4;
  const Bytes packed = fixtures::gradient(width, height, 3);
  Bytes storage;
  const ImageView src = padded_view(storage, packed, width, height, 3, 64);
  const Bytes before = storage;

  Arena arena(kArenaBlock);
  Script script = quality_byte(85);
  const char* error = "not touched";
  const ImageView out = jpeg_roundtrip(src, arena, 1, 100, &error, script.source());
  ASSERT_NE(out.pixels, nullptr);
  EXPECT_STREQ(error, "not touched") << "success leaves error_out alone";
  EXPECT_EQ(script.requests, 1);
  EXPECT_EQ(out.width, width);
  EXPECT_EQ(out.height, height);
  EXPECT_EQ(out.channels, 3u);
  EXPECT_EQ(out.stride, 15u);
  EXPECT_TRUE(aligned64(out.pixels));
  EXPECT_EQ(storage, before) << "the source was written to";

  const Bytes got(out.pixels, out.pixels + 15 * height);
  EXPECT_EQ(got, by_hand(packed, width, height, 3, 85));

  // Lossy, but each row is nearer to its own source row than to any other.
  for (uint32_t r = 0; r < height; ++r) {
    uint32_t nearest = 0;
    int best = INT32_MAX;
    for (uint32_t s = 0; s < height; ++s) {
      int distance = 0;
      for (uint32_t i = 0; i < 15; ++i) distance += std::abs(int{got[r * 15 + i]} - int{packed[s * 15 + i]});
      if (distance < best) best = distance, nearest = s;
    }
    EXPECT_EQ(nearest, r) << "row " << r;
  }
}

// With equal bounds the quality is that value whatever the source says, and
// the output is the by-hand round trip at it, for every channel count. The
// quality steps straddle the writer's switch to full-resolution chroma above
// 90.
TEST(JpegRoundtrip, EqualBoundsEncodeAtThatQuality) {
  const uint32_t width = 13, height = 9;
  for (uint32_t channels : {1u, 3u, 4u}) {
    const Bytes packed = fixtures::noise(size_t{width} * height * channels, channels);
    for (uint8_t q : {1, 50, 90, 91, 100}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, quality " << int{q});
      const Bytes expected = by_hand(packed, width, height, channels, q);
      for (uint32_t stride : {width * channels, 64u}) {
        Bytes storage;
        const ImageView src = padded_view(storage, packed, width, height, channels, stride);
        Arena arena(kArenaBlock);
        const ImageView out = jpeg_roundtrip(src, arena, q, q);  // the system source
        ASSERT_NE(out.pixels, nullptr);
        EXPECT_EQ(out.stride, width * channels);
        EXPECT_EQ(Bytes(out.pixels, out.pixels + expected.size()), expected) << "stride " << stride;
        Script failing{{}};
        const ImageView fallback = jpeg_roundtrip(src, arena, q, q, nullptr, failing.source());
        ASSERT_NE(fallback.pixels, nullptr);
        EXPECT_EQ(Bytes(fallback.pixels, fallback.pixels + expected.size()), expected);
      }
    }
  }
}

// A fourth channel is not encoded; it comes back fully opaque, and the colour
// channels are those of the three-channel round trip.
TEST(JpegRoundtrip, FourChannelsComeBackOpaque) {
  const uint32_t width = 6, height = 5;
  const Bytes rgba = fixtures::gradient(width, height, 4);
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
  Bytes with_alpha = rgba;
  for (size_t i = 3; i < with_alpha.size(); i += 4) with_alpha[i] = static_cast<uint8_t>(i * 7);

  Bytes storage;
  const ImageView src = padded_view(storage, with_alpha, width, height, 4, 64);
  Arena arena(kArenaBlock);
  Script script = quality_byte(80);
  const ImageView out = jpeg_roundtrip(src, arena, 1, 100, nullptr, script.source());
  ASSERT_NE(out.pixels, nullptr);
  EXPECT_EQ(out.channels, 4u);
  EXPECT_EQ(out.stride, 24u);
  const Bytes got(out.pixels, out.pixels + 24 * height);
  const Bytes rgb_back = by_hand(rgb, width, height, 3, 80);
  for (size_t p = 0; p < size_t{width} * height; ++p) {
    EXPECT_EQ(got[4 * p + 3], 255) << "pixel " << p;
    EXPECT_EQ(got[4 * p + 0], rgb_back[3 * p + 0]) << "pixel " << p;
    EXPECT_EQ(got[4 * p + 1], rgb_back[3 * p + 1]) << "pixel " << p;
    EXPECT_EQ(got[4 * p + 2], rgb_back[3 * p + 2]) << "pixel " << p;
  }
}

TEST(JpegRoundtrip, SingleChannelComesBackAsLuma) {
  struct Case {
    uint32_t width, height, stride;
  } cases[] = {{1, 1, 1}, {1, 1, 64}, {9, 7, 16}, {70, 3, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
    const Bytes packed = fixtures::gradient(c.width, c.height, 1);
    Bytes storage;
    const ImageView src = padded_view(storage, packed, c.width, c.height, 1, c.stride);
    Arena arena(kArenaBlock);
    Script script = quality_byte(75);
    const ImageView out = jpeg_roundtrip(src, arena, 1, 100, nullptr, script.source());
    ASSERT_NE(out.pixels, nullptr);
    EXPECT_EQ(out.channels, 1u);
    EXPECT_EQ(out.stride, c.width);
    EXPECT_EQ(Bytes(out.pixels, out.pixels + size_t{c.width} * c.height),
              by_hand(packed, c.width, c.height, 1, 75));
  }
}

// Flat 8x8 blocks of every grey level, aligned with the JPEG's blocks: the
// DCT holds such a block in its DC term alone. Where the quality's own DC
// step is more than a level (1.25 levels at 70, 2 at 50, 3.4 at 30), many
// levels come back moved to that step's grid, which is how text one level
// off its background can come out a full step off. With fine_dc every level
// comes back exactly, and both DQT tables say DC quantiser 1.
TEST(JpegRoundtrip, FineDcKeepsEveryBlockMeanOfAFlatMosaic) {
  const uint32_t side = 128;  // 16 x 16 blocks, one per level
  Bytes mosaic(size_t{side} * side * 3);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        mosaic[(size_t{y} * side + x) * 3 + c] = static_cast<uint8_t>((y / 8) * 16 + x / 8);
  const ImageView src{mosaic.data(), side, side, 3, side * 3};
  for (int q : {30, 50, 70}) {
    SCOPED_TRACE(q);
    size_t moved_without = 0;
    for (bool fine : {false, true}) {
      Arena arena(kArenaBlock);
      Script script = quality_byte(q);
      KeptJpeg kept;
      const ImageView out =
          jpeg_roundtrip(src, arena, 1, 100, nullptr, script.source(), &kept, {}, fine);
      ASSERT_NE(out.pixels, nullptr);
      // The file says so too: the first table entry of each DQT table (DC).
      const Bytes file(kept.data, kept.data + kept.size);
      size_t tables = 0;
      for (size_t i = 2; i + 5 < file.size() && file[i] == 0xFF && file[i + 1] != 0xDA;) {
        const size_t length = size_t{file[i + 2]} << 8 | file[i + 3];
        if (file[i + 1] == 0xDB) {
          for (size_t t = i + 4; t + 65 <= i + 2 + length; t += 65, ++tables) {
            if (fine) EXPECT_EQ(file[t + 1], 1) << "DC quantiser of table " << int{file[t]};
            else EXPECT_GT(file[t + 1], 1) << "DC quantiser of table " << int{file[t]};
          }
        }
        i += 2 + length;
      }
      EXPECT_EQ(tables, 2u);
      size_t moved = 0;
      for (size_t i = 0; i < mosaic.size(); ++i) moved += out.pixels[i] != mosaic[i];
      if (fine) EXPECT_EQ(moved, 0u);
      else moved_without = moved;
    }
    // The mosaic does show the grid when it is there.
    EXPECT_GT(moved_without, 0u);
  }
}

// What the encoder writes: a baseline frame (SOF0), chroma at half resolution
// in both directions up to quality 90 and at full resolution above, and no
// segment beyond the JFIF header, tables, frame and scan: nothing that could
// carry metadata.
TEST(JpegEncode, BaselineWithChromaSubsampledUpToNinetyAndNoMetadata) {
  const uint32_t width = 33, height = 17;
  const Bytes rgb = fixtures::noise(size_t{width} * height * 3, 9);
  for (int q : {1, 70, 90, 91, 100}) {
    SCOPED_TRACE(q);
    const Markers m = scan_markers(fixtures::jpeg(rgb.data(), width, height, 3, q));
    const std::set<uint8_t> allowed = {0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9};
    for (uint8_t code : m.codes) EXPECT_TRUE(allowed.count(code)) << "marker FF" << std::hex << int{code};
    EXPECT_EQ(m.codes.back(), 0xD9) << "ends with EOI";
    ASSERT_EQ(m.frame.size(), 6u + 3 * 3) << "a three-component SOF0";
    const uint8_t luma_sampling = m.frame[6 + 1];
    EXPECT_EQ(luma_sampling, q <= 90 ? 0x22 : 0x11);
    EXPECT_EQ(m.frame[6 + 3 + 1], 0x11);
    EXPECT_EQ(m.frame[6 + 6 + 1], 0x11);
  }
}

// A decode held to other dimensions than the frame's is refused before any
// arena memory is taken for pixels.
TEST(JpegDecode, FrameOfOtherDimensionsIsRefused) {
  const Bytes rgb = fixtures::gradient(8, 6, 3);
  const Bytes jpeg = fixtures::jpeg(rgb.data(), 8, 6, 3, 80);
  for (auto [w, h] : {std::pair{9u, 6u}, {8u, 5u}, {6u, 8u}}) {
    Arena arena(kArenaBlock);
    const char* error = nullptr;
    const ImageView v = jpeg_decode(jpeg.data(), jpeg.size(), DecodeTarget{w, h, 3, RowLayout::Packed},
                                    arena, &error);
    EXPECT_EQ(v.pixels, nullptr);
    EXPECT_STREQ(error, kFrameMismatch);
    EXPECT_EQ(arena.first_block()->used, 0u);
  }
}

}  // namespace
}  // namespace tessary
