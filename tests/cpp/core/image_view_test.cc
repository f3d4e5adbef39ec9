#include <gtest/gtest.h>

#include "core/image_view.h"

namespace tessary {
namespace {

TEST(ImageView, ValidPredicate) {
  uint8_t pixel[16] = {};
  struct Case {
    ImageView view;
    bool expected;
  } cases[] = {
      {{}, false},                                  // the empty view
      {{pixel, 1, 1, 3, 3}, true},                  // stride exactly width * channels
      {{pixel, 1, 1, 3, 2}, false},                 // one byte short
      {{pixel, 2, 2, 2, 64}, false},                // two channels
      {{pixel, 0, 2, 3, 64}, false},                // zero width
      {{pixel, 2, 0, 3, 64}, false},                // zero height
      {{nullptr, 2, 2, 3, 64}, false},              // no pixels
      {{pixel, 5, 1, 1, 5}, true},
      {{pixel, 5, 1, 4, 64}, true},
      // A row length that wraps 32-bit arithmetic to 2 is still far longer
      // than the stride.
      {{pixel, 0x55555556u, 1, 3, 2}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.view), c.expected)
        << c.view.width << "x" << c.view.height << "x" << c.view.channels << " stride "
        << c.view.stride;
  }
}

}  // namespace
}  // namespace tessary
