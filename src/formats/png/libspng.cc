#include "formats/png/libspng.h"

#include <memory>

#include <spng.h>

namespace tessary {
namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Ancillary chunks we never use (text, ICC profiles, EXIF) may be cached,
// and compressed text inflated, by the library while it reads; this caps what
// they may hold at the file's own size, and at least at 8 MiB.
constexpr size_t kMinChunkCache = size_t{8} << 20;

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

// Data that ran out before the picture did is a cut-off file, not a corrupt
// one.
const char* reason_for(int err) {
  return err == SPNG_IO_EOF || err == SPNG_EOF ? kTruncated : spng_strerror(err);
}

}  // namespace

ImageView png_decode_libspng(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out) {
  if (target.channels != 3) return fail(error_out, "libspng: only RGB output is supported");
  if (target.scale_eighths != 8) return fail(error_out, "libspng: no reduced-scale decoding");
  Context ctx(spng_ctx_new(0));
  if (!ctx) return fail(error_out, "libspng: out of memory");

  // No chunk can be longer than the file; cached ancillary data is capped;
  // a header larger than the one the gate read is refused by the library.
  // A corrupt critical chunk fails the decode; an ancillary one is skipped.
  int err = spng_set_png_buffer(ctx.get(), data, static_cast<size_t>(size));
  if (err == 0) err = spng_set_image_limits(ctx.get(), target.width, target.height);
  const size_t file_size = static_cast<size_t>(size);
  if (err == 0)
    err = spng_set_chunk_limits(ctx.get(), file_size,
                                file_size > kMinChunkCache ? file_size : kMinChunkCache);
  if (err == 0) err = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_ihdr ihdr{};
  if (err == 0) err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err != 0) return fail(error_out, reason_for(err));
  if (ihdr.width != target.width || ihdr.height != target.height)
    return fail(error_out, kFrameMismatch);

  // Transparency the caller wants to blend: RGBA rows with tRNS applied.
  spng_trns trns{};
  const bool has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                         ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool rgba =
      target.rgba_if_transparent && (has_alpha || spng_get_trns(ctx.get(), &trns) == 0);
  const ImageView decoded = rgba ? allocate_image(arena, target.width, target.height, 4,
                                                  RowLayout::Padded)
                                 : allocate_image(arena, target, 3);
  if (!valid(decoded)) return fail(error_out, kArenaExhausted);
  const int format = rgba ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  const int flags = SPNG_DECODE_PROGRESSIVE | (rgba ? SPNG_DECODE_TRNS : 0);

  err = spng_decode_image(ctx.get(), nullptr, 0, format, flags);
  // Interlaced images visit each row once per pass; every pass writes its own
  // pixels of the row in place, so the rows are complete after the last one.
  const size_t row_length = static_cast<size_t>(row_bytes(decoded));
  while (err == 0) {
    spng_row_info row{};
    err = spng_get_row_info(ctx.get(), &row);
    if (err != 0) break;
    if (row.row_num >= decoded.height) return fail(error_out, "libspng: row out of range");
    err = spng_decode_row(ctx.get(), row_at(decoded, row.row_num), row_length);
  }
  if (err != SPNG_EOI) return fail(error_out, reason_for(err));
  if (error_out != nullptr) *error_out = nullptr;
  return decoded;
}

}  // namespace tessary
