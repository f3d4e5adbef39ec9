#include <gtest/gtest.h>

#include <cstdint>

#include "pipeline/result.h"

namespace tessary {
namespace {

TEST(PipelineStatus, FixedNumbering) {
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::Ok), 0u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::InvalidInput), 1u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::BadDimensions), 2u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::FileTooLarge), 3u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::DecompressionBomb), 4u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::UnsupportedFormat), 5u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::DecodeFailed), 6u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::RoundtripFailed), 7u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::MedianFailed), 8u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::RandomSourceFailed), 9u);
  EXPECT_EQ(static_cast<uint32_t>(PipelineStatus::Truncated), 10u);
}

// A run's failure has a one-word reason only when the input was turned away:
// by the gate, or by every decoder.
TEST(PipelineResult, ReasonOnlyForInputsTurnedAway) {
  PipelineResult result;
  EXPECT_EQ(refusal_reason(result), nullptr);
  result.status = PipelineStatus::BadDimensions;
  result.refusal = ValidationError::WidthTooLarge;
  EXPECT_STREQ(refusal_reason(result), "too_wide");
  result.status = PipelineStatus::DecodeFailed;
  result.refusal = ValidationError::Ok;
  EXPECT_STREQ(refusal_reason(result), "undecodable");
  result.status = PipelineStatus::Truncated;
  EXPECT_STREQ(refusal_reason(result), "truncated");
  for (PipelineStatus status : {PipelineStatus::RoundtripFailed, PipelineStatus::MedianFailed,
                                PipelineStatus::RandomSourceFailed}) {
    result.status = status;
    EXPECT_EQ(refusal_reason(result), nullptr) << static_cast<int>(status);
  }
}

}  // namespace
}  // namespace tessary
