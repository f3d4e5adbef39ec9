#pragma once

namespace tessary {

using JpegWriteCallback = void (*)(void* context, void* data, int size);

// Baseline JPEG through `callback` (stb_image_write's JPEG writer, the only
// part of that library we compile). Non-zero on success.
int stb_write_jpeg(JpegWriteCallback callback, void* context, int width, int height,
                   int channels, const void* pixels, int quality);

}  // namespace tessary
