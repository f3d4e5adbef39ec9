#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "core/arena.h"
#include "core/pipeline_types.h"

namespace tessary {

// Working memory and settings of one call. Every image a run produces lives
// in the arena and dies with the next run or with the Pipeline.
class Pipeline {
 public:
  static constexpr uint64_t kArenaBlockSize = 33554432;  // 32 MiB

  // Takes the arena's first block now; throws std::bad_alloc if it cannot.
  explicit Pipeline(const PipelineConfig& config);

  // Runs the stages in order and stops at the first failure. Never throws.
  // `data` must stay valid and unchanged for the duration of the call. With
  // `output`, the final image is decoded into the caller's storage instead of
  // the arena (packed rows), and outlives the Pipeline.
  PipelineResult run(const uint8_t* data, uint64_t size, ImageStorage output = {}) noexcept;

  const PipelineConfig& config() const { return config_; }
  // Where the images of the last run live: a caller may see how much memory
  // the run took, or fill the blocks beforehand (each run starts with a reset,
  // which keeps their contents).
  Arena& arena() { return arena_; }
  const Arena& arena() const { return arena_; }

 private:
  PipelineConfig config_;
  Arena arena_;
};

}  // namespace tessary
