#pragma once

// JPEG through libjpeg-turbo's libjpeg API: decoding of untrusted files and
// both halves of the round trip.

#include <cstdint>
#include <memory>

#include "core/arena.h"
#include "core/image_view.h"
#include "formats/decoder.h"
#include "formats/jpeg/encode_buffer.h"
#include "formats/row_source.h"

namespace tessary {

// JPEG (baseline, progressive, arithmetic; grey, YCbCr, RGB, CMYK, YCCK)
// decoded straight into rows of the target. Progressive files with an
// unreasonable number of scans, and files whose working memory would exceed
// what their dimensions justify, are refused.
ImageView jpeg_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                      Arena& arena, const char** error_out);

// Baseline JPEG of `src` (1, 3 or 4 channels, the fourth ignored) at
// `quality`, read straight from its rows, appended to `out`. Accurate DCT,
// standard Huffman tables, 4:2:0 chroma at quality 90 and below and 4:4:4
// above, a JFIF header and nothing else. With `fine_dc`, each block's mean
// is kept to an eighth of a level (DC quantiser 1 in both tables) instead of
// the quality's coarser step, whose fixed grid a faint detail can straddle.
bool jpeg_encode(const ImageView& src, int quality, EncodeBuffer& out,
                 const char** error_out, bool fine_dc = false);

// The same decoder handing out its rows a few at a time. The header is read
// and held to `target` (size, channels, scale, as jpeg_decode does; layout
// and storage are the caller's rows' own) before this returns; null, with
// the reason, when it fails or memory runs out.
std::unique_ptr<RowSource> jpeg_open_rows(const uint8_t* data, uint64_t size,
                                          const DecodeTarget& target, const char** error_out);

// jpeg_encode's encoder taking its rows a few at a time: the same file for
// the same rows and settings.
std::unique_ptr<RowSink> jpeg_open_writer(uint32_t width, uint32_t height, uint32_t channels,
                                          int quality, EncodeBuffer& out,
                                          const char** error_out, bool fine_dc = false);

}  // namespace tessary
