// The native-messaging host reads the rendezvous file with a cap and from a regular file only: anything
// else in its place ends start-up at once with the read failure's line and code 1, without waiting on a
// FIFO's writer or reading a device or a huge file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(NativeHost, ARendezvousThatIsNoSmallRegularFileEndsWithTheReadLine) {
  tavrin::test::TempDir home("tavrin-nmhost-rendezvous");
  const fs::path file = home.path() / "webchannel.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"folder", [&] { fs::create_directory(file); }, "Is a directory"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "a symbolic link is not followed"},
      {"1 GB file",
       [&] {
         std::ofstream{file};
         ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0);  // sparse: no gigabyte is written
       },
       "File too large"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(file, ec);
    c.make();
    const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {},
                                               {{"HOME", home.path().string()}, {"TAVRIN_WEBCHANNEL_FILE", file.string()}});
    EXPECT_EQ(run.status, 1u) << c.name;
    EXPECT_NE(run.err.find("[nmhost] exit: read " + file.string() + " (is Tavrin running?): " + c.reason + "\n"),
              std::string::npos)
        << c.name << ": " << run.err;
  }
  std::error_code ec;
  fs::remove_all(file, ec);
}

}  // namespace
