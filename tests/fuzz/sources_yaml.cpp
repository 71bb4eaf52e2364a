// A vault's sources.yaml as the user (or another program) left it. Whatever it holds, reading it ends in
// the declared sources or a "parse" failure that says why, and within the YAML caps: an alias bomb or a
// deep nest is refused instead of walked. What loads reads the same from the file a second time.
#include <fstream>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"
#include "memory/vault/layout.hpp"

namespace vault = tavrin::memory::vault;

TAVRIN_FUZZ_TARGET(sources_yaml) {
  static const tavrin::fuzz::ScratchFolder scratch("sources-yaml");
  {
    std::ofstream out(scratch.path() / "sources.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto loaded = vault::load_sources_file(scratch.path());
  if (!loaded) {
    FUZZ_CHECK(loaded.error().what().find(scratch.path().string()) != std::string::npos);
    return 0;
  }
  for (const vault::Source& source : *loaded) {
    FUZZ_CHECK(source.trigger == vault::SourceTrigger::pull || source.trigger == vault::SourceTrigger::push ||
               source.trigger == vault::SourceTrigger::watch);
  }
  const auto again = vault::load_sources_file(scratch.path());
  FUZZ_CHECK(again && *again == *loaded);
  return 0;
}
