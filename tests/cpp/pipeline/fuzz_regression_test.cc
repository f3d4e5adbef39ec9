// Replays fuzz/regression: every input that once made the fuzz targets fail
// (and a few hand-made ones of the same families) goes through the gate and
// the whole pipeline, as the Python module runs them. Under the sanitizer
// build (scripts/sanitize.sh) a regression shows up as a sanitizer report;
// in every build, as a crash or a broken promise of the pipeline. Inputs whose name
// starts with "refuse-" carry a fault the pipeline must refuse outright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "fixtures/scribble.h"
#include "fixtures/views.h"
#include "gate/validate_header.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() {
  // The regression inputs live in the source tree, not the build tree.
  return fs::path(TESSARY_SOURCE_DIR) / "fuzz" / "regression";
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(corpus_dir(), error))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PipelineConfig module_config() {
  PipelineConfig config;  // the module's limits are the defaults
  config.jpeg_quality_lo = 80;
  config.jpeg_quality_hi = 80;
  return config;
}

// The package's: every format, transparency composited, EXIF orientation.
PipelineConfig package_config() {
  PipelineConfig config = module_config();
  config.limits.ratio_min_pixels = defaults::kPackageRatioMinPixels;
  config.limits.formats = defaults::kPackageFormats;
  config.limits.known_formats = defaults::kPackageFormats;
  config.alpha = AlphaMode::Composite;
  config.orient = OrientMode::Exif;
  return config;
}

TEST(FuzzRegression, CorpusIsPresent) {
  EXPECT_FALSE(corpus_files().empty()) << "no regression inputs in " << corpus_dir();
}

// One test per file, so that CTest runs each in its own process: an input
// that crashes fails alone and the others still run.
class FuzzRegressionInput : public testing::TestWithParam<fs::path> {};

// The module's settings, then the package's, which also decode WebP and GIF.
void sanitize_or_refuse_cleanly(const fs::path& path, const PipelineConfig& config) {
  const std::vector<uint8_t> bytes = read_file(path);
  const bool must_refuse = path.filename().string().rfind("refuse-", 0) == 0;

  const ValidationResult verdict =
      validate_header(bytes.data(), bytes.size(), config.limits);

  fixtures::scribble_heap(0x11);
  Pipeline first(config);
  ASSERT_TRUE(fixtures::prefill_arena(first, 0x11));
  const PipelineResult result = first.run(bytes.data(), bytes.size());
  if (!result.ok) {
    EXPECT_NE(result.status, PipelineStatus::Ok);
    ASSERT_NE(result.message, nullptr);
    EXPECT_STRNE(result.message, "");
    return;
  }
  EXPECT_FALSE(must_refuse) << "accepted an input that carries a known decoder fault";
  EXPECT_EQ(verdict.code, ValidationError::Ok);
  ASSERT_TRUE(valid(result.image));
  EXPECT_EQ(result.image.channels, 3u);
  // The decoder must have produced exactly the size the gate priced.
  EXPECT_EQ(result.image.width, verdict.width);
  EXPECT_EQ(result.image.height, verdict.height);

  // At a fixed quality the output depends on the input alone. A second run
  // over differently scribbled heap and arena memory that differs has read
  // memory it never wrote: in a service, possibly pixels of another caller's
  // image.
  const std::vector<uint8_t> first_pixels = fixtures::packed_rows(result.image);
  fixtures::scribble_heap(0xEE);
  Pipeline second(config);
  ASSERT_TRUE(fixtures::prefill_arena(second, 0xEE));
  const PipelineResult again = second.run(bytes.data(), bytes.size());
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(first_pixels, fixtures::packed_rows(again.image));
}

TEST_P(FuzzRegressionInput, IsSanitizedOrRefusedCleanly) {
  {
    SCOPED_TRACE("the module's settings");
    sanitize_or_refuse_cleanly(GetParam(), module_config());
  }
  SCOPED_TRACE("the package's settings");
  sanitize_or_refuse_cleanly(GetParam(), package_config());
}

std::string test_name(const testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.filename().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegressionInput, testing::ValuesIn(corpus_files()),
                         test_name);

}  // namespace
}  // namespace tessary
