// The native-messaging host's rendezvous file: read from a regular file with a cap and checked member
// by member. Any bytes end in a record whose port is a real one, or in one of the host's texts.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/wire/rendezvous_file.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"

TAVRIN_FUZZ_TARGET(rendezvous) {
  static const tavrin::fuzz::ScratchFolder scratch("rendezvous");
  namespace wire = tavrin::wire;
  const std::filesystem::path file = scratch.path() / "webchannel.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto text = wire::read_rendezvous_text(file);
  FUZZ_CHECK(text.has_value() == (size <= wire::kRendezvousFileCap));
  if (!text) return 0;
  FUZZ_CHECK(*text == tavrin::fuzz::as_text(data, size));
  auto record = wire::parse_rendezvous_text(*text);
  if (record) {
    FUZZ_CHECK(record->port >= 1);
  } else {
    FUZZ_CHECK(!record.error().message().empty());
  }
  return 0;
}
