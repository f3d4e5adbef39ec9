#pragma once

// Included before any Highway header by every kernel source. The kernels are
// compiled for exactly two x86 targets: AVX2 and the SSE2 baseline, which also
// serves as the fallback. Everything else (AVX-512 in all its flavours, SSSE3,
// SSE4) is disabled so that every machine runs one of the same two code paths.
// Highway 1.0.x has no SSE2 target; there its portable baseline takes the
// slot: EMU128, or SCALAR where Highway marks EMU128 as miscompiled by the
// compiler in use (GCC before 12.3, so Debian 12). Bit 14 is Highway's SSE2
// bit where it exists (reserved for it in older releases). All targets give
// the same bytes: the kernels are exact integer operations.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (~(HWY_AVX2 | (1LL << 14) | HWY_EMU128 | HWY_SCALAR))
#endif
