#include "formats/webp/webp_header.h"

#include <cstring>

#include "core/byte_order.h"

namespace tessary {
namespace {

constexpr uint64_t kRiffHeader = 12;  // "RIFF", size, "WEBP"
constexpr uint64_t kChunkHeader = 8;  // tag, size
constexpr uint64_t kVp8xPayload = 10;
constexpr uint64_t kAnmfHeader = 16;
constexpr uint8_t kVp8xAnimation = 0x02;
constexpr uint8_t kVp8xAlpha = 0x10;

uint32_t le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16); }

struct Chunk {
  const uint8_t* tag;
  uint64_t payload;  // offset of the payload
  uint64_t size;     // payload bytes as declared
  uint64_t next;     // the next chunk (payloads are padded to even sizes)
};

// The chunk at `at`: its header must be inside the file, its payload inside
// the container (`end`).
std::optional<Chunk> chunk_at(const uint8_t* data, uint64_t size, uint64_t at, uint64_t end) {
  if (at + kChunkHeader > end || at + kChunkHeader > size) return std::nullopt;
  const uint64_t payload_size = le32(data + at + 4);
  const uint64_t payload = at + kChunkHeader;
  if (payload_size > end - payload) return std::nullopt;
  return Chunk{data + at, payload, payload_size, payload + payload_size + (payload_size & 1)};
}

bool is(const Chunk& chunk, const char* tag) { return std::memcmp(chunk.tag, tag, 4) == 0; }

// A lossy key frame's header: frame tag, start code, 14-bit sides.
std::optional<Dimensions> vp8_size(const uint8_t* data, uint64_t size, const Chunk& chunk) {
  if (chunk.size < 10 || chunk.payload + 10 > size) return std::nullopt;
  const uint8_t* p = data + chunk.payload;
  const bool key_frame = (p[0] & 1) == 0;
  if (!key_frame || p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return std::nullopt;
  return Dimensions{le16(p + 6) & 0x3FFFu, le16(p + 8) & 0x3FFFu};
}

// A lossless header: signature, 14-bit sides less one, alpha hint, version 0.
std::optional<Dimensions> vp8l_size(const uint8_t* data, uint64_t size, const Chunk& chunk,
                                    bool* alpha) {
  if (chunk.size < 5 || chunk.payload + 5 > size) return std::nullopt;
  const uint8_t* p = data + chunk.payload;
  const uint32_t bits = le32(p + 1);
  if (p[0] != 0x2F || (bits >> 29) != 0) return std::nullopt;
  *alpha = ((bits >> 28) & 1) != 0;
  return Dimensions{(bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
}

}  // namespace

bool is_webp(const uint8_t* data, uint64_t size) {
  return size >= kRiffHeader && std::memcmp(data, "RIFF", 4) == 0 &&
         std::memcmp(data + 8, "WEBP", 4) == 0;
}

std::optional<WebpLayout> webp_layout(const uint8_t* data, uint64_t size) {
  if (!is_webp(data, size)) return std::nullopt;
  // The container's size counts from "WEBP" on; it may run past a file cut
  // short, never the other way round.
  const uint64_t end = uint64_t{8} + le32(data + 4);
  const auto first = chunk_at(data, size, kRiffHeader, end);
  if (!first) return std::nullopt;

  WebpLayout layout;
  layout.first_frame_end = end;
  if (is(*first, "VP8 ")) {
    const auto dims = vp8_size(data, size, *first);
    if (!dims) return std::nullopt;
    layout.canvas = *dims;
    return layout;
  }
  if (is(*first, "VP8L")) {
    const auto dims = vp8l_size(data, size, *first, &layout.alpha);
    if (!dims) return std::nullopt;
    layout.canvas = *dims;
    return layout;
  }
  if (!is(*first, "VP8X") || first->size < kVp8xPayload || first->payload + kVp8xPayload > size)
    return std::nullopt;
  const uint8_t* vp8x = data + first->payload;
  layout.canvas = Dimensions{le24(vp8x + 4) + 1, le24(vp8x + 7) + 1};
  layout.alpha = (vp8x[0] & kVp8xAlpha) != 0;
  layout.animated = (vp8x[0] & kVp8xAnimation) != 0;
  if (!layout.animated) return layout;

  // The first frame: chunks before it (ICCP, ANIM, ...) are skipped by their
  // sizes, so the walk costs one step per chunk and stops at the first frame.
  for (uint64_t at = first->next;;) {
    const auto chunk = chunk_at(data, size, at, end);
    if (!chunk) return std::nullopt;
    at = chunk->next;
    if (!is(*chunk, "ANMF")) continue;
    if (chunk->size < kAnmfHeader || chunk->payload + kAnmfHeader > size) return std::nullopt;
    const uint8_t* anmf = data + chunk->payload;
    layout.frame_x = le24(anmf) * 2;
    layout.frame_y = le24(anmf + 3) * 2;
    layout.frame_width = le24(anmf + 6) + 1;
    layout.frame_height = le24(anmf + 9) + 1;
    if (uint64_t{layout.frame_x} + layout.frame_width > layout.canvas.width ||
        uint64_t{layout.frame_y} + layout.frame_height > layout.canvas.height)
      return std::nullopt;
    layout.frame_offset = chunk->payload + kAnmfHeader;
    layout.frame_size = chunk->size - kAnmfHeader;
    layout.first_frame_end = chunk->payload + chunk->size;
    return layout;
  }
}

std::optional<Dimensions> webp_dimensions(const uint8_t* data, uint64_t size) {
  const auto layout = webp_layout(data, size);
  if (!layout) return std::nullopt;
  return layout->canvas;
}

}  // namespace tessary
