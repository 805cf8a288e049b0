// The container image, without Docker: its runtime stage installs the Debian packages of exactly
// the shared libraries that the programs in it load (ldd of the built programs, through dpkg -S),
// and its build context leaves out build trees and npm packages. (A sanitizer build or one on
// glibc's malloc loads no tcmalloc; the rest holds there as well.)
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/deploy/support/stack.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The packages that the runtime stage's apt-get install names, but for tini (process 1, not a
// library).
std::set<std::string> RuntimeStagePackages(const std::string& dockerfile) {
  const size_t stage = dockerfile.find("\nFROM debian:bookworm-slim AS runtime");
  if (stage == std::string::npos) return {};
  const size_t install = dockerfile.find("apt-get install", stage);
  if (install == std::string::npos) return {};
  std::set<std::string> packages;
  const std::vector<std::string> words = Words(dockerfile.substr(install));
  for (size_t i = 2; i < words.size() && words[i] != "&&"; ++i) {
    if (words[i] == "\\" || words[i].starts_with("-") || words[i] == "tini") continue;
    packages.insert(words[i]);
  }
  return packages;
}

std::string Run(const std::string& program, std::vector<std::string> args) {
  ChildProcess::Options o;
  o.path = program;
  o.args = std::move(args);
  ChildProcess child(std::move(o));
  child.Wait(60s);
  return child.Stdout();
}

// The files of the shared libraries a program loads, as ldd names them.
std::vector<std::string> LoadedLibraries(const std::string& program) {
  std::vector<std::string> files;
  std::istringstream lines(Run("/usr/bin/ldd", {program}));
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& word : Words(line)) {
      if (word.starts_with("/")) {
        files.push_back(word);
        break;
      }
    }
  }
  return files;
}

// The packages that own `files`. With a merged /usr a library may be registered under /lib or
// /usr/lib, so each is asked for under both.
std::set<std::string> OwningPackages(const std::vector<std::string>& files) {
  std::vector<std::string> asked;
  for (const std::string& file : files) {
    asked.push_back(file);
    asked.push_back(std::filesystem::weakly_canonical(file).string());
    if (file.starts_with("/usr/lib/")) asked.push_back(file.substr(4));
    if (file.starts_with("/lib/")) asked.push_back("/usr" + file);
  }
  std::set<std::string> packages;
  std::istringstream lines(Run("/usr/bin/dpkg", [&] {
    std::vector<std::string> args = {"-S"};
    args.insert(args.end(), asked.begin(), asked.end());
    return args;
  }()));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) packages.insert(line.substr(0, colon));
  }
  return packages;
}

std::string Listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += " " + name;
  return out;
}

bool IsSanitizerRuntime(const std::string& package) {
  for (const char* prefix : {"libasan", "libubsan", "libtsan", "liblsan"}) {
    if (package.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ImageTest, TheRuntimeStageInstallsThePackagesOfTheLibrariesTheProgramsLoad) {
  const std::set<std::string> listed = RuntimeStagePackages(ReadSourceFile("Dockerfile"));
  ASSERT_FALSE(listed.empty());
  std::vector<std::string> files;
  for (const char* program :
       {MORVALEN_GATEWAY_BIN, MORVALEN_BACKEND_BIN, MORVALEN_CALL_BIN, MORVALEN_CONFIG_BIN}) {
    const std::vector<std::string> loaded = LoadedLibraries(program);
    ASSERT_FALSE(loaded.empty()) << program;
    files.insert(files.end(), loaded.begin(), loaded.end());
  }
  const std::set<std::string> needed = OwningPackages(files);
  std::set<std::string> missing, extra;
  for (const std::string& p : needed) {
    if (!listed.count(p) && !IsSanitizerRuntime(p)) missing.insert(p);
  }
  for (const std::string& p : listed) {
    if (!needed.count(p)) extra.insert(p);
  }
  EXPECT_TRUE(missing.empty()) << "loaded, but not installed:" << Listed(missing);
#ifdef MORVALEN_LINKED_AS_THE_IMAGE
  EXPECT_TRUE(extra.empty()) << "installed, but loaded by no program:" << Listed(extra);
#else
  // A sanitizer build, or one on glibc's malloc, loads no tcmalloc: only that is left over.
  EXPECT_EQ(Listed(extra), Listed({"libtcmalloc-minimal4"}));
#endif
}

TEST(ImageTest, TheBuildContextLeavesOutBuildTreesAndNpmPackages) {
  const std::vector<std::string> ignored = Words(ReadSourceFile(".dockerignore"));
  for (const char* pattern : {"build", "build-*", "**/node_modules", ".git"}) {
    EXPECT_NE(std::find(ignored.begin(), ignored.end(), pattern), ignored.end()) << pattern;
  }
}

}  // namespace
}  // namespace morvalen::testing
