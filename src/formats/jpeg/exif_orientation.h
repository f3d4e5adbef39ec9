#pragma once

#include <cstdint>

namespace tessary {

// The orientation a JPEG's EXIF APP1 segment declares, 1..8. Gives 1 (leave
// the picture as stored) when the file is not a JPEG, has no EXIF before its
// first scan, or anything about the EXIF block is malformed: a segment that
// runs past the file, a TIFF header or IFD0 that does not fit the segment, an
// orientation entry of the wrong type or count, a value outside 1..8.
//
// Only the first APP1 segment that starts with "Exif\0\0" counts; APP1
// segments holding anything else (XMP) are skipped. Reads only within `size`
// and, for the EXIF block, only within that segment's own length; looks at the
// markers before the first SOS only; reads IFD0 alone (no offsets are
// followed beyond it, so there is nothing to loop on) and at most
// kMaxIfdEntries of its entries.
uint8_t jpeg_exif_orientation(const uint8_t* data, uint64_t size);

// An IFD0 declaring more entries than this is treated as malformed: real
// files carry a few dozen.
constexpr uint32_t kMaxIfdEntries = 512;

}  // namespace tessary
