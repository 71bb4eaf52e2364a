// Programs, packages and accounts a test needs from outside the build. Without one, a test skips outside CI
// with what is missing and the scripts/setup step that installs it; under CI (CI=true, as .ci/run sets) it
// fails with the same text, since a skip there would let the check pass unseen.
//
//   TAVRIN_NEED_PEER(fs::exists(kOraclePath), kOraclePath, setup_step::debian("sqlcipher"));
//   TAVRIN_NEED_PROGRAMS({"xterm", "xterm"}, {"xwininfo", "x11-utils"});
//   auto sdk = find_mcp_sdk();
//   if (!sdk) TAVRIN_PEER_MISSING(sdk.error());   // a finder that words the reason with peer_missing
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrin::test {

// True when CI=true is set: a test that cannot run here must fail rather than skip.
bool skips_are_failures();

// "<what> is missing; <step> installs it".
std::string peer_missing(std::string_view what, std::string_view step);

// The steps of scripts/setup, as the reasons name them.
namespace setup_step {
// The Debian packages step, naming the packages (as apt-get takes them) that hold the peer.
std::string debian(std::string_view packages);
// One of the steps that fetch a package from the npm registry into .deps/, named as it pins it.
std::string npm(std::string_view package);
}  // namespace setup_step

// A program found on PATH (or by its absolute path) and the Debian package that holds it.
struct Program {
  const char* name;
  const char* package;
};
// "<name> is missing; <the Debian packages step naming its package> installs it".
std::string program_missing(const Program& program);
// That reason for the first of `programs` not found, or nothing when all are there.
std::optional<std::string> missing_program(std::initializer_list<Program> programs);

inline constexpr Program kNode{"node", "nodejs npm"};

}  // namespace tavrin::test

// Skips, or under CI fails, the test (from its body or SetUp) with `reason`.
#define TAVRIN_PEER_MISSING(reason)                                                           \
  do {                                                                                        \
    const std::string tavrin_reason = (reason);                                               \
    if (::tavrin::test::skips_are_failures()) FAIL() << "needed under CI: " << tavrin_reason; \
    GTEST_SKIP() << tavrin_reason;                                                            \
  } while (false)

// Skips, or under CI fails, the test unless `condition` holds.
#define TAVRIN_NEED_PEER(condition, what, step)                                      \
  do {                                                                               \
    if (!(condition)) TAVRIN_PEER_MISSING(::tavrin::test::peer_missing(what, step)); \
  } while (false)

// Skips, or under CI fails, the test unless every program named (as `Program` records) is there.
#define TAVRIN_NEED_PROGRAMS(...)                                                                           \
  do {                                                                                                      \
    if (auto tavrin_why = ::tavrin::test::missing_program({__VA_ARGS__})) TAVRIN_PEER_MISSING(*tavrin_why); \
  } while (false)
