// The texts with which a failed connect of the hub client reaches the run.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "cua/replay/web/channel_client.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

TEST(HubClient, MissingRendezvousReadsAsTheHubClientText) {
  test::TempDir temp("tavrin-rendezvous");
  const std::filesystem::path file = temp.path() / "webchannel.json";
  test::ScopedEnv env("TAVRIN_WEBCHANNEL_FILE", file.string());
  ASSERT_EQ(rendezvous_path(), Result<std::filesystem::path>(file));
  auto read = read_rendezvous_file(file);
  ASSERT_FALSE(read);
  ASSERT_EQ(read.error().context().size(), 1u);
  EXPECT_EQ(read.error().context()[0], "read " + file.string() + " (is Tavrin running?)");
  EXPECT_TRUE(is_not_found(read.error()));
  const Error shown = hub_client_error(read.error());
  // The outermost message alone, without the operating system's reason under it.
  EXPECT_EQ(shown.what(), "hub client: read " + file.string() + " (is Tavrin running?)");
  EXPECT_TRUE(shown.context().empty());

  EXPECT_EQ(parse_rendezvous(R"({"v":1,"port":4000,"secret":"ab"})")->version, 1u);
  // Any port the field can hold is read: a closed one fails at the connect, with that error's own text.
  EXPECT_EQ(parse_rendezvous(R"({"v":2,"port":0,"secret":"ab"})")->port, 0u);
  for (const char* text : {R"({"v":2,"port":65536,"secret":"ab"})", R"({"v":2,"port":4000,"port":4001,"secret":"ab"})"}) {
    auto bad = parse_rendezvous(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().what().starts_with("parse rendezvous: ")) << text;
  }
}

// The port and secret of a file another account could have written are not believed: the read fails as an
// unreadable file does, before anything is parsed or connected to.
TEST(HubClient, ARendezvousAnotherAccountCouldHaveWrittenIsNotRead) {
  test::TempDir temp("tavrin-rendezvous");
  const std::filesystem::path file = temp.path() / "webchannel.json";
  std::ofstream(file) << R"({"v":2,"port":4000,"secret":"ab"})";
  ASSERT_TRUE(read_rendezvous_file(file)) << "the user's own file is read";
  std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  auto shared = read_rendezvous_file(file);
  ASSERT_FALSE(shared);
  EXPECT_EQ(hub_client_error(shared.error()).what(), "hub client: read " + file.string() + " (is Tavrin running?)");
  EXPECT_EQ(shared.error().code(), "not_own_file");
  std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only the superuser can give a file to another account";
  }
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto foreign = read_rendezvous_file(file);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "not_own_file");
}

// The parser's message names where a damaged file went wrong, not the secret it stopped in: the text
// reaches the run's failure and the log.
TEST(HubClient, ADamagedRendezvousIsNamedWithoutItsSecret) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const std::string& text : {R"({"v":2,"port":5,"secret":")" + secret,
                                  R"({"v":2,"port":5,"secret":")" + secret + "\\u12\"}",
                                  R"({"v":2,"port":5,"secret":")" + secret + R"(" x})"}) {
    auto bad = parse_rendezvous(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().what().starts_with("parse rendezvous: invalid JSON at byte ")) << bad.error().what();
    EXPECT_EQ(bad.error().what().find(secret.substr(0, 16)), std::string::npos) << bad.error().what();
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
