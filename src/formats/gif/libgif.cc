#include "formats/gif/libgif.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "formats/gif/gif_header.h"

namespace tessary {
namespace {

struct Source {
  const uint8_t* data;
  uint64_t size;
  uint64_t at;
  bool ran_out;  // a read asked for more than was left
};

// giflib's input callback: up to `length` bytes from memory; fewer at the
// end, which the library reports as a failed read.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  if (length <= 0) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), source->size - source->at);
  std::memcpy(out, source->data + source->at, static_cast<size_t>(n));
  source->at += n;
  if (n < static_cast<uint64_t>(length)) source->ran_out = true;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

// A read past the data (some of the library's reads fail without saying
// why), or image data that ends before the frame is full, is a cut-off file.
const char* reason_for(int error, const Source& source) {
  if (source.ran_out || error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON)
    return kTruncated;
  const char* text = error != 0 ? GifErrorString(error) : nullptr;
  return text != nullptr ? text : "libgif: decoding failed";
}

// Stream order of an interlaced frame's rows: every 8th from 0, every 8th
// from 4, every 4th from 2, every 2nd from 1.
uint32_t interlaced_row(uint32_t index, uint32_t height) {
  static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
  static constexpr uint32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const uint32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (index < rows) return kStart[pass] + index * kStep[pass];
    index -= rows;
  }
  return height;  // unreachable for index < height
}

}  // namespace

ImageView gif_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out) {
  if (target.channels != 3) return fail(error_out, "libgif: only RGB output is supported");
  const auto layout = gif_layout(data, size);
  if (!layout) return fail(error_out, "libgif: malformed header");
  if (layout->screen.width != target.width || layout->screen.height != target.height)
    return fail(error_out, kFrameMismatch);

  Source source{data, size, 0, false};
  int error = 0;
  Gif gif(DGifOpen(&source, read_bytes, &error));
  if (!gif) return fail(error_out, reason_for(error, source));

  // Records up to the first image; of the extensions before it only the
  // graphic control block matters (its transparent index).
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
      return fail(error_out, reason_for(gif->Error, source));
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type == TERMINATE_RECORD_TYPE) return fail(error_out, "libgif: no image");
    if (type != EXTENSION_RECORD_TYPE) return fail(error_out, "libgif: unexpected record");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
      return fail(error_out, reason_for(gif->Error, source));
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
      transparent = (block[1] & 1) != 0 ? block[4] : -1;
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
        return fail(error_out, reason_for(gif->Error, source));
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(error_out, reason_for(gif->Error, source));
  const GifImageDesc& desc = gif->Image;
  if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 ||
      static_cast<uint32_t>(desc.Left) != layout->frame_left ||
      static_cast<uint32_t>(desc.Top) != layout->frame_top ||
      static_cast<uint32_t>(desc.Width) != layout->frame_width ||
      static_cast<uint32_t>(desc.Height) != layout->frame_height)
    return fail(error_out, kFrameMismatch);
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return fail(error_out, "libgif: no colour table");

  const uint32_t left = layout->frame_left, top = layout->frame_top;
  const uint32_t width = layout->frame_width, height = layout->frame_height;
  const bool covers = width == target.width && height == target.height;
  const bool rgba = target.rgba_if_transparent && (transparent >= 0 || !covers);
  const uint32_t channels = rgba ? 4 : 3;

  // Every index maps to a colour: past the table, opaque black.
  uint8_t colours[256][4] = {};
  const int count = std::min(map->ColorCount, 256);
  for (int i = 0; i < 256; ++i) {
    if (i < count) {
      colours[i][0] = map->Colors[i].Red;
      colours[i][1] = map->Colors[i].Green;
      colours[i][2] = map->Colors[i].Blue;
    }
    colours[i][3] = 255;
  }
  if (rgba && transparent >= 0) colours[transparent][3] = 0;

  const ImageView decoded = rgba ? allocate_image(arena, target.width, target.height, 4,
                                                  RowLayout::Padded)
                                 : allocate_image(arena, target, 3);
  const ImageView indices = allocate_image(arena, width, 1, 1, RowLayout::Padded);
  if (!valid(decoded) || !valid(indices)) return fail(error_out, kArenaExhausted);
  if (!covers) {
    // The screen around the frame: transparent, or the background colour.
    uint8_t fill[4] = {0, 0, 0, 0};
    if (!rgba && gif->SColorMap != nullptr && gif->SBackGroundColor >= 0 &&
        gif->SBackGroundColor < std::min(gif->SColorMap->ColorCount, 256)) {
      const GifColorType& c = gif->SColorMap->Colors[gif->SBackGroundColor];
      fill[0] = c.Red;
      fill[1] = c.Green;
      fill[2] = c.Blue;
    }
    for (uint32_t row = 0; row < decoded.height; ++row) {
      uint8_t* out = row_at(decoded, row);
      for (uint32_t col = 0; col < decoded.width; ++col, out += channels)
        std::memcpy(out, fill, channels);
    }
  }

  for (uint32_t line = 0; line < height; ++line) {
    if (DGifGetLine(gif.get(), indices.pixels, static_cast<int>(width)) == GIF_ERROR)
      return fail(error_out, reason_for(gif->Error, source));
    const uint32_t row = desc.Interlace ? interlaced_row(line, height) : line;
    uint8_t* out = row_at(decoded, top + row) + uint64_t{left} * channels;
    for (uint32_t col = 0; col < width; ++col, out += channels)
      std::memcpy(out, colours[indices.pixels[col]], channels);
  }
  if (error_out != nullptr) *error_out = nullptr;
  return decoded;
}

}  // namespace tessary
