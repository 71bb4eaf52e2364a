// The Computer Use policy file, which the user (or another program) may have edited by hand: read from
// disk as the broker reads it at start-up. It is a policy or an error that names the file; deep or
// broken JSON is an error like any other.
#include <filesystem>
#include <fstream>

#include "cua/broker.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"

namespace fs = std::filesystem;

TAVRIN_FUZZ_TARGET(computer_use_policy) {
  static const tavrin::fuzz::ScratchFolder folder("cu-policy");
  const fs::path path = folder.path() / "policy.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto policy = tavrin::cua::read_computer_use_policy_file(path);
  if (!policy) FUZZ_CHECK(policy.error().what().starts_with("invalid Computer Use policy " + path.string() + ": "));
  return 0;
}
