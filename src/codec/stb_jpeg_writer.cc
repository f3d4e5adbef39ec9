// Compiles stb_image_write with internal linkage so that nothing but its JPEG
// writer is reachable (the other writers are discarded as unused). Its
// vertical flip on write stays off.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "codec/stb_jpeg_writer.h"

namespace tessary {

int stb_write_jpeg(JpegWriteCallback callback, void* context, int width, int height,
                   int channels, const void* pixels, int quality) {
  return stbi_write_jpg_to_func(callback, context, width, height, channels, pixels, quality);
}

}  // namespace tessary
