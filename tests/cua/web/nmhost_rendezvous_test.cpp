// The native-messaging host reads the rendezvous file with a cap and from a regular file only: anything
// else in its place ends start-up at once with the read failure's line and code 1, without waiting on a
// FIFO's writer or reading a device or a huge file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
      {"file every account may write",
       [&] {
         std::ofstream{file} << R"({"v":2,"port":4000,"secret":"ab"})";
         fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
       },
       "writable by every account"},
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

// A damaged file is named by the parser's message, but never with the secret the parser stopped in: the
// line goes to the log and to the browser's standard error.
TEST(NativeHost, ADamagedRendezvousIsNamedWithoutItsSecret) {
  tavrin::test::TempDir home("tavrin-nmhost-damaged");
  const fs::path file = home.path() / "webchannel.json";
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const std::string& text : {R"({"v":2,"port":5,"secret":")" + secret,
                                  R"({"v":2,"port":5,"secret":")" + secret + "\\u12\"}",
                                  R"({"v":2,"port":5,"secret":")" + secret + R"(" x})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    const auto run = tavrin::test::run_program(tavrin::test::built_program("tavrin-nmhost"), {},
                                               {{"HOME", home.path().string()}, {"TAVRIN_WEBCHANNEL_FILE", file.string()}});
    EXPECT_EQ(run.status, 1u) << text;
    EXPECT_NE(run.err.find("[nmhost] exit: parse rendezvous: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(secret.substr(0, 16)), std::string::npos) << run.err;
  }
  std::ifstream log(home.path() / ".tavrin" / "nmhost.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find(" exit: parse rendezvous: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find(secret.substr(0, 16)), std::string::npos) << logged;
}

}  // namespace
