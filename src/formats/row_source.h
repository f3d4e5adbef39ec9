#pragma once

// Pictures handed over, and taken, a few rows at a time, top to bottom: what
// a caller needs that works in bands and never holds a whole picture. A
// backend opens one with a function of its own (jpeg_open_rows,
// png_open_rows, jpeg_open_writer) and the caller deletes it when done,
// whether or not every row went through. Like the whole-picture calls, none
// of it throws or prints, and a failure leaves a static text in reason().

#include <cstdint>

#include "core/image_view.h"

namespace tessary {

// Said by a backend that can decode this file only whole (an interlaced PNG
// sends its rows in passes): nothing has been decoded, and the caller takes
// the whole-picture path instead.
inline constexpr char kWholePictureOnly[] = "codec: this file is decoded whole only";

class RowSource {
 public:
  virtual ~RowSource() = default;

  // The rows handed out: width x height pixels of channels() samples; 3 for
  // RGB, 4 for RGBA (a PNG with transparency the caller asked to blend).
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return channels_; }

  // The next rows.height rows into `rows`, which must have the source's width
  // and channels. After a failure (a corrupt or cut-off file, or more rows
  // asked for than are left) every later call fails too.
  virtual bool read(const ImageView& rows) noexcept = 0;

  const char* reason() const { return reason_; }

 protected:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t channels_ = 0;
  const char* reason_ = nullptr;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The next rows.height rows of the picture.
  virtual bool write(const ImageView& rows) noexcept = 0;
  // After the last row: closes the file. False when rows are missing.
  virtual bool finish() noexcept = 0;

  const char* reason() const { return reason_; }

 protected:
  const char* reason_ = nullptr;
};

}  // namespace tessary
