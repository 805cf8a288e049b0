// Replays every committed seed (fuzz/corpus/<target>/), every regression input
// (fuzz/regressions/<target>/) and the generated deep inputs through the checks of the fuzz
// targets, so that the ordinary test run holds what fuzzing found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/deep_inputs.h"
#include "fuzz/targets.h"

namespace morvalen::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Replay(const Target& target, const fs::path& dir) {
  for (const auto& path : FilesIn(dir)) {
    const Error err = target.check(ReadFile(path));
    EXPECT_TRUE(err.ok()) << path.string() << ": " << err.Text();
  }
}

class FuzzReplay : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The HTTP check runs a server whose backend pool starts gRPC's threads; the system's gRPC
    // libraries are not built for ThreadSanitizer, which then reports their own hand-offs.
    if (std::string(GetParam().name) == "fuzz_http") {
      GTEST_SKIP() << "gRPC is not instrumented for ThreadSanitizer";
    }
#endif
  }
};

}  // namespace

// Test names show the target, not its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

TEST_P(FuzzReplay, Corpus) {
  const fs::path dir = fs::path(MORVALEN_FUZZ_DIR) / "corpus" / GetParam().name;
  EXPECT_FALSE(FilesIn(dir).empty()) << "no seeds in " << dir.string();
  Replay(GetParam(), dir);
}

TEST_P(FuzzReplay, Regressions) {
  Replay(GetParam(), fs::path(MORVALEN_FUZZ_DIR) / "regressions" / GetParam().name);
}

TEST_P(FuzzReplay, DeepInputs) {
  int count = 0;
  for (const auto& input : DeepInputs()) {
    if (input.target != GetParam().name) continue;
    ++count;
    const Error err = GetParam().check(input.bytes);
    EXPECT_TRUE(err.ok()) << input.name << ": " << err.Text();
  }
  EXPECT_GT(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace morvalen::fuzz
