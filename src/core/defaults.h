#pragma once

// The default of every setting, in one place: the pipeline's configuration
// and the gate's limits start from these, and the Python package reads them
// from the module.

#include <cstdint>

namespace tessary {
namespace defaults {

inline constexpr uint8_t kBitDepth = 5;
inline constexpr uint8_t kMedianRadius = 1;  // carried along; the window is always 3x3
inline constexpr uint8_t kQualityLo = 70;
inline constexpr uint8_t kQualityHi = 85;
inline constexpr uint32_t kMaxWidth = 8192;
inline constexpr uint32_t kMaxHeight = 8192;
inline constexpr uint64_t kMaxFileSize = 52428800;  // 50 MiB
inline constexpr uint32_t kMaxRatio = 100;
// The ratio rule judges only pictures larger than this many pixels: 0 (every
// picture) for the extension's own call; for the package, 4096 x 4096 (48 MiB
// of RGB), below which a call costs too little for a bomb to matter and the
// rule mostly refuses icons, logos and flat screenshots.
inline constexpr uint64_t kRatioMinPixels = 0;
inline constexpr uint64_t kPackageRatioMinPixels = 16777216;
inline constexpr uint8_t kBackground[3] = {255, 255, 255};

}  // namespace defaults
}  // namespace tessary
