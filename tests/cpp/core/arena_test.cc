#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/arena.h"

namespace tessary {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

int block_count(const Arena& arena) {
  int n = 0;
  for (const ArenaBlock* b = arena.first_block(); b != nullptr; b = b->next) ++n;
  return n;
}

uint8_t* as_bytes(void* p) { return static_cast<uint8_t*>(p); }

TEST(Arena, FirstBlockIsTakenAtConstruction) {
  Arena arena(32 * kMiB);
  ASSERT_NE(arena.first_block(), nullptr);
  EXPECT_EQ(arena.current_block(), arena.first_block());
  EXPECT_EQ(arena.first_block()->capacity, 32 * kMiB);
  EXPECT_EQ(arena.first_block()->used, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.first_block()->base) % 64, 0u);
}

TEST(Arena, SmallRequestsBumpWithAlignmentGapsCounted) {
  Arena arena(32 * kMiB);
  EXPECT_EQ(arena.allocate(0, 64), arena.first_block()->base);
  EXPECT_EQ(arena.first_block()->used, 0u);
  EXPECT_EQ(arena.allocate(10, 64), arena.first_block()->base);
  EXPECT_EQ(arena.allocate(10, 64), arena.first_block()->base + 64);
  EXPECT_EQ(arena.first_block()->used, 74u);
}

TEST(Arena, OversizedRequestGetsItsOwnBlockAndLaterRequestsFollowIt) {
  Arena arena(32 * kMiB);
  const ArenaBlock* first = arena.first_block();
  void* big = arena.allocate(40 * kMiB, 64);
  ASSERT_EQ(block_count(arena), 2);
  const ArenaBlock* second = first->next;
  EXPECT_EQ(arena.current_block(), second);
  EXPECT_EQ(second->capacity, 40 * kMiB + 64);
  EXPECT_EQ(big, second->base);

  // Served from the tail of the big block, not from the empty first block.
  EXPECT_EQ(as_bytes(arena.allocate(10, 64)), second->base + 40 * kMiB);
  EXPECT_EQ(second->used, 40 * kMiB + 10);

  // Does not fit there: a new ordinary block after it, though head is empty.
  void* p = arena.allocate(100, 64);
  ASSERT_EQ(block_count(arena), 3);
  const ArenaBlock* third = second->next;
  EXPECT_EQ(third->capacity, 32 * kMiB);
  EXPECT_EQ(p, third->base);
  EXPECT_EQ(arena.current_block(), third);
  EXPECT_EQ(first->used, 0u);
}

// A small first block (from the heap) serves what fits; the rest goes to
// blocks of the ordinary size, and a reset starts from the small block again.
TEST(Arena, SmallFirstBlockIsFollowedByOrdinaryBlocks) {
  Arena arena(32 * kMiB, 4096);
  const ArenaBlock* first = arena.first_block();
  EXPECT_EQ(first->capacity, 4096u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->base) % 64, 0u);
  EXPECT_EQ(as_bytes(arena.allocate(4000, 64)), first->base);

  void* p = arena.allocate(200, 64);
  ASSERT_EQ(block_count(arena), 2);
  const ArenaBlock* second = first->next;
  EXPECT_EQ(second->capacity, 32 * kMiB);
  EXPECT_EQ(p, second->base);
  // Every byte of the small block can be written.
  std::memset(first->base, 0xA5, first->capacity);

  arena.reset();
  EXPECT_EQ(as_bytes(arena.allocate(64, 64)), first->base);
}

TEST(Arena, ResetReusesBlocksFromTheHead) {
  Arena arena(32 * kMiB);
  arena.allocate(40 * kMiB, 64);
  arena.allocate(100, 64);
  const int blocks = block_count(arena);
  arena.reset();
  EXPECT_EQ(block_count(arena), blocks);
  EXPECT_EQ(arena.current_block(), arena.first_block());
  EXPECT_EQ(arena.allocate(10, 64), arena.first_block()->base);
  // Too big for head: served by the first later block it fits in.
  const ArenaBlock* big_block = arena.first_block()->next;
  EXPECT_EQ(arena.allocate(33 * kMiB, 64), big_block->base);
  EXPECT_EQ(arena.current_block(), big_block);
  EXPECT_EQ(block_count(arena), blocks);
}

TEST(Arena, ImpossibleRequestsReturnNullWithoutAddingBlocks) {
  Arena arena(1024);
  // size + alignment overflows 64 bits, and near-2^64 sizes must not wrap
  // the fit test into looking small.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 63, UINT64_MAX - 10}) {
    EXPECT_EQ(arena.allocate(size, 64), nullptr) << size;
  }
  EXPECT_EQ(block_count(arena), 1);
  EXPECT_EQ(arena.first_block()->used, 0u);
}

TEST(Arena, EveryAllocationIsAlignedAndDisjoint) {
  Arena arena(4096);
  std::vector<std::pair<uint8_t*, uint64_t>> taken;
  for (uint64_t size : {1u, 63u, 64u, 65u, 1000u, 5000u, 3u, 4000u}) {
    auto* p = as_bytes(arena.allocate(size, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (const auto& [q, n] : taken) EXPECT_TRUE(p + size <= q || q + n <= p);
    taken.emplace_back(p, size);
  }
}

TEST(Arena, RequestThatCannotBeBackedThrowsAndLeavesArenaUnchanged) {
  Arena arena(4096);
  EXPECT_THROW(arena.allocate(uint64_t{1} << 60, 64), std::bad_alloc);
  EXPECT_EQ(block_count(arena), 1);
  EXPECT_EQ(arena.current_block(), arena.first_block());
}

// used() is the sum over the chain, so memory in a block of its own counts
// as well as the first block's; reset brings it back to zero.
TEST(Arena, UsedCountsEveryBlock) {
  Arena arena(32 * kMiB);
  EXPECT_EQ(arena.used(), 0u);
  arena.allocate(10, 64);
  arena.allocate(40 * kMiB, 64);
  ASSERT_EQ(block_count(arena), 2);
  uint64_t sum = 0;
  for (const ArenaBlock* b = arena.first_block(); b != nullptr; b = b->next) sum += b->used;
  EXPECT_EQ(arena.used(), sum);
  EXPECT_EQ(arena.used(), 10 + 40 * kMiB);
  arena.reset();
  EXPECT_EQ(arena.used(), 0u);
}

}  // namespace
}  // namespace tessary
