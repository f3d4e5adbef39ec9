// libFuzzer target for the EXIF orientation reader: jpeg_exif_orientation on
// arbitrary bytes. Besides what the sanitizers catch (any read past `size`),
// it aborts when the result is not an orientation, 1..8: a malformed tag must
// mean "no rotation", never a value the caller cannot apply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "formats/jpeg/exif_orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t orientation = tessary::jpeg_exif_orientation(data, size);
  if (orientation < 1 || orientation > 8) {
    std::fprintf(stderr, "exif_fuzzer: orientation %d outside 1..8\n", orientation);
    std::abort();
  }
  return 0;
}
