#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"

namespace tessary {

// 3x3 median of every sample, per channel, borders clamped, into a new arena
// image whose stride is width * channels rounded up to 64. The input is never
// modified. Returns the empty view when the input is not valid or the arena
// cannot provide the output block.
ImageView median_filter_3x3(const ImageView& image, Arena& arena);

// Dispatched kernels. Each writes only the first width * channels bytes of
// each destination row and reads only the first width * channels of each
// source row.
void median3x3_single_channel(const uint8_t* src, uint8_t* dst, uint32_t width,
                              uint32_t height, uint32_t src_stride, uint32_t dst_stride);
void median3x3_multi_channel(const uint8_t* src, uint8_t* dst, uint32_t width,
                             uint32_t height, uint32_t channels, uint32_t src_stride,
                             uint32_t dst_stride);


// The median of a band of `height` rows cut from a taller picture, as the
// whole picture's filter gives those rows: with `has_above`, the row
// src_stride bytes before `src` is the band's upper neighbour, and with
// `has_below` the row after its last; without, the band's own edge row stands
// in, as at the picture's top and bottom. Every result is ANDed with `mask`:
// clearing low bits commutes with the median (a rank of values kept in
// order), so a mask here gives what masking the band first would, without a
// pass of its own.
void median3x3_band(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                    uint32_t channels, uint32_t src_stride, uint32_t dst_stride, bool has_above,
                    bool has_below, uint8_t mask = 0xFF);

}  // namespace tessary
