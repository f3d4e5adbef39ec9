// Which instruction-set targets the kernels are compiled for.

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources, so SupportedAndGeneratedTargets() lists exactly the
// variants their dispatch tables hold.
#include "kernels/targets.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fixtures/target_pin.h"

namespace tessary {
namespace {

using fixtures::compiled_targets;

TEST(KernelTargets, ExactlyAvx2AndTheBaselineAreCompiled) {
  const std::vector<int64_t> targets = compiled_targets();
  std::set<std::string> names;
  for (int64_t t : targets) names.insert(hwy::TargetName(t));
  std::string listed;
  for (const auto& n : names) listed += n + " ";
  SCOPED_TRACE("compiled and supported: " + listed);

  if ((hwy::SupportedTargets() & HWY_AVX2) == 0) GTEST_SKIP() << "CPU without AVX2";
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(names.count("AVX2"), 1u);
  // The other one is the baseline the compiler targets without extra flags,
  // which is also what the statically dispatched code runs on: SSE2 with Highway 1.2; with
  // Highway 1.0.x, which has no SSE2 target, EMU128, or SCALAR under GCC
  // before 12.3 (Highway considers EMU128 miscompiled there).
  EXPECT_TRUE(std::count(targets.begin(), targets.end(), int64_t{HWY_STATIC_TARGET}) == 1)
      << "baseline " << hwy::TargetName(HWY_STATIC_TARGET);
  EXPECT_EQ(names.count("SSE2") + names.count("EMU128") + names.count("SCALAR"), 1u);
#if HWY_MAJOR > 1 || (HWY_MAJOR == 1 && HWY_MINOR >= 2)
  // From 1.2 on Highway has an SSE2 target, and it must be the baseline
  // every test above also ran on.
  EXPECT_EQ(names.count("SSE2"), 1u);
#endif
  // On an AVX-512 machine these would be picked first were they compiled.
  for (const char* absent :
       {"AVX3", "AVX3_DL", "AVX3_ZEN4", "AVX3_SPR", "AVX10_2", "SSE4", "SSSE3"}) {
    EXPECT_EQ(names.count(absent), 0u) << absent;
  }
}

}  // namespace
}  // namespace tessary
