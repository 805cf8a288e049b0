// fuzz_deep_seeds DIR: writes the inputs of fuzz/deep_inputs.h to DIR/<target>/deep-<name>.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "commons/log/log.h"
#include "fuzz/deep_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) morvalen::log::Fatalln("usage: fuzz_deep_seeds DIR");
  const std::string dir = argv[1];
  for (const auto& input : morvalen::fuzz::DeepInputs()) {
    const std::string target_dir = dir + "/" + input.target;
    // The result is ignored because an earlier input of the same target may have made the
    // directory. DIR itself must exist, as mkdir creates one level only.
    mkdir(target_dir.c_str(), 0755);
    std::ofstream file(target_dir + "/deep-" + input.name, std::ios::binary | std::ios::trunc);
    file.write(input.bytes.data(), static_cast<std::streamsize>(input.bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test reports a missing
    // directory too.
    if (!file) morvalen::log::Fatalln("fuzz_deep_seeds: cannot write " + target_dir);
  }
  return 0;
}
