// Runs a program under another account of the machine (nobody), for tests of what a second user can reach.
// Only root can switch accounts: elsewhere the tests that need it skip with the reason given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace tavrin::test {

// Why another account cannot be used here, or nothing when it can.
std::optional<std::string> other_account_unavailable();
// The user id the program runs under.
std::uint32_t other_account_uid();
// Runs `args` (a program found on PATH, then its arguments) as that account, to its end.
ProgramRun run_as_other_account(const std::vector<std::string>& args);

// The status a GET of `url` gets from curl (certificates not checked), run as that account or as ourselves:
// "000" when the server closed the connection without an answer.
std::string status_seen_by_other_account(const std::string& url);
std::string status_seen_by_own_account(const std::string& url);

}  // namespace tavrin::test
