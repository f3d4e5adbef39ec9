#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/arena.h"
#include "core/image_storage.h"
#include "fixtures/caller_storage.h"

namespace tessary {
namespace {

using fixtures::CallerStorage;

TEST(AllocateImage, LayoutsFromTheArenaOrTheCallersStorage) {
  struct Case {
    uint32_t width, height, channels;
    RowLayout layout;
    uint32_t stride;  // 0: the empty view
  } cases[] = {
      {10, 3, 3, RowLayout::Padded, 64}, {10, 3, 3, RowLayout::Packed, 30},
      {22, 2, 3, RowLayout::Padded, 128}, {1, 1, 1, RowLayout::Packed, 1},
      {16, 1, 4, RowLayout::Padded, 64},  {0, 3, 3, RowLayout::Padded, 0},
      {3, 0, 3, RowLayout::Packed, 0},    {3, 3, 0, RowLayout::Padded, 0},
      // A padded stride past 32 bits.
      {0xFFFFFFFFu, 1, 4, RowLayout::Padded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels
                                      << (c.layout == RowLayout::Padded ? " padded" : " packed"));
    Arena arena(1 << 16);
    const ImageView in_arena = allocate_image(arena, c.width, c.height, c.channels, c.layout);
    CallerStorage storage;
    const ImageView in_storage =
        allocate_image(arena, c.width, c.height, c.channels, c.layout, storage.storage());
    if (c.stride == 0) {
      EXPECT_EQ(in_arena.pixels, nullptr);
      EXPECT_EQ(in_storage.pixels, nullptr);
      EXPECT_EQ(storage.asked, 0u) << "asked the caller for an image that cannot be";
      continue;
    }
    for (const ImageView& v : {in_arena, in_storage}) {
      EXPECT_TRUE(valid(v));
      EXPECT_EQ(v.stride, c.stride);
      EXPECT_EQ(v.width, c.width);
      EXPECT_EQ(v.height, c.height);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(in_arena.pixels) % 64, 0u);
    EXPECT_EQ(in_storage.pixels, storage.block.data());
    EXPECT_EQ(storage.asked, uint64_t{c.stride} * c.height);
  }
}

TEST(AllocateImage, StorageThatCannotProvideGivesTheEmptyView) {
  Arena arena(1 << 12);
  CallerStorage refusing;
  refusing.refuse = true;
  EXPECT_EQ(allocate_image(arena, 8, 8, 3, RowLayout::Packed, refusing.storage()).pixels, nullptr);
  EXPECT_EQ(refusing.asked, 8u * 8 * 3);
  EXPECT_EQ(arena.used(), 0u) << "fell back to the arena";
}

}  // namespace
}  // namespace tessary
