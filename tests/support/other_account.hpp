// Runs a program under another account of the machine (nobody), for tests of what a second user can reach.
// Only root can switch accounts: elsewhere the tests that need it skip with the reason given here, except
// under CI (CI=true), where such a test fails, since a skip there would let the check pass unseen.
//
//   TEST(Listener, ClosesOtherAccounts) {
//     TAVRIN_NEED_OTHER_ACCOUNT();
//     ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace tavrin::test {

// Why another account cannot be used here, or nothing when it can.
std::optional<std::string> other_account_unavailable();
// True when CI=true is set: a test that cannot run here must fail rather than skip.
bool skips_are_failures();

#define TAVRIN_NEED_OTHER_ACCOUNT()                                                                    \
  do {                                                                                                \
    if (auto tavrin_why = ::tavrin::test::other_account_unavailable()) {                              \
      if (::tavrin::test::skips_are_failures()) FAIL() << "needs another account (CI): " << *tavrin_why; \
      GTEST_SKIP() << *tavrin_why;                                                                    \
    }                                                                                                 \
  } while (false)

// The user id the program runs under.
std::uint32_t other_account_uid();
// Runs `args` (a program found on PATH, then its arguments) as that account, to its end.
ProgramRun run_as_other_account(const std::vector<std::string>& args);
// Starts `args` as that account with its standard output on a pipe, for a peer that runs beside the test;
// dropping the child kills it.
Result<platform::ChildProcess> spawn_as_other_account(const std::vector<std::string>& args);

// Connects as that account to `address` (IPv4 or IPv6 text) and `port`, sends `bytes` and collects in `out`
// all that came back before the server closed the connection. Status 0 once it connected.
ProgramRun round_trip_as_other_account(const std::string& address, std::uint16_t port, const std::string& bytes);

// The status a GET of `url` gets from curl (certificates not checked), run as that account or as ourselves:
// "000" when the server closed the connection without an answer.
std::string status_seen_by_other_account(const std::string& url);
std::string status_seen_by_own_account(const std::string& url);

}  // namespace tavrin::test
