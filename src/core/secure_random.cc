#include "core/secure_random.h"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace tessary {
namespace {

bool system_next(void*, uint8_t* out) { return secure_random_byte(out); }

constexpr int kMaxRequests = 16;

}  // namespace

bool secure_random_byte(uint8_t* out) {
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, out, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  return getrandom(out, 1, 0) == 1;
#endif
}

bool secure_random_bytes(uint8_t* out, uint32_t size) {
  if (size > 256) return false;
#if defined(_WIN32)
  return BCryptGenRandom(nullptr, out, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  return getrandom(out, size, 0) == static_cast<ssize_t>(size);
#endif
}

ByteSource system_byte_source() { return ByteSource{system_next, nullptr}; }

uint8_t draw_jpeg_quality(uint8_t lo, uint8_t hi, ByteSource source) {
  const unsigned range = unsigned{hi} - lo + 1u;
  // Bytes at or above `limit` would make the low qualities more likely.
  const unsigned limit = 256u - (256u % range);
  for (int i = 0; i < kMaxRequests; ++i) {
    uint8_t byte = 0;
    if (!source.next(source.context, &byte)) break;
    if (byte < limit) return static_cast<uint8_t>(lo + byte % range);
  }
  return static_cast<uint8_t>(lo + range / 2);
}

}  // namespace tessary
