// PNG through libspng, decoded row by row straight into arena rows.
#include <memory>

#include <spng.h>

#include "codec/codec.h"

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

}  // namespace

ImageView png_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out) {
  if (target.channels != 3) return fail(error_out, "libspng: only RGB output is supported");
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
  if (err != 0) return fail(error_out, spng_strerror(err));
  if (ihdr.width != target.width || ihdr.height != target.height)
    return fail(error_out, kFrameMismatch);

  ImageView image = allocate_image(arena, target);
  if (!valid(image)) return fail(error_out, kArenaExhausted);

  err = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
  // Interlaced images visit each row once per pass; every pass writes its own
  // pixels of the row in place, so the rows are complete after the last one.
  const size_t row_length = static_cast<size_t>(row_bytes(image));
  while (err == 0) {
    spng_row_info row{};
    err = spng_get_row_info(ctx.get(), &row);
    if (err != 0) break;
    if (row.row_num >= image.height) return fail(error_out, "libspng: row out of range");
    err = spng_decode_row(ctx.get(), row_at(image, row.row_num), row_length);
  }
  if (err != SPNG_EOI) return fail(error_out, spng_strerror(err));
  if (error_out != nullptr) *error_out = nullptr;
  return image;
}

}  // namespace tessary
