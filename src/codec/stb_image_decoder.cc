// The one translation unit that compiles stb_image, with only the two
// decoders the gate lets through. No global option of the library (vertical
// flip on load, iPhone PNG conversion) is ever set.
//
// CMake compiles this file alone with -ftrivial-auto-var-init=zero: for a
// palette PNG whose pixel indices point past the entries its PLTE chunk
// holds, stb_image reads its palette array from stack memory it never
// initialised, so such pixels would carry leftover bytes of our own stack.
// Zero-initialising automatic variables makes them a fixed black instead,
// without patching the library.
//
// The same holds on the heap: stb_image does not clear its decoder state or
// its component planes, so a scan that names a Huffman table no DHT defined
// decodes with leftover bytes as its table (and reads at offsets they imply),
// and a component no scan covers keeps whatever the allocator handed out,
// which may be pixels of an earlier call. Every allocation of the library is
// therefore zeroed.
#include <cstdlib>
#define STBI_MALLOC(size) std::calloc(1, (size))
#define STBI_REALLOC(pointer, size) std::realloc((pointer), (size))
#define STBI_FREE(pointer) std::free(pointer)

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>
