// How the program's HTTP and WebSocket clients reach loopback stand-ins of outside services: the values of
// TAVRIN_EXTRA_CA_FILE and TAVRIN_RESOLVE, read once by their owners and handed to the clients in their options.
#pragma once

#include <optional>
#include <string>

namespace tavrin {

// Both ignored when empty; tests name their own stand-ins here instead of setting the variables.
struct HttpEnvironment {
  // TAVRIN_EXTRA_CA_FILE: a PEM file of certificates trusted in addition, as far as environment_ca_trust() lets
  // them reach.
  std::string extra_ca_file{};
  // TAVRIN_RESOLVE: "host:port:address" entries (or the connect-to form "host:port:address:port", which also
  // moves the port) separated by commas or spaces.
  std::string resolve{};
};
// The two variables as the process has them.
HttpEnvironment read_http_environment();

// What is wrong with the environment's extra CA file (missing, unreadable, no certificates), said for the
// user with the file and the variable named; none when it is fine or not set. A client is refused while
// the file is wrong, so a program checks this first and sets the variable aside.
std::optional<std::string> extra_ca_file_problem(const HttpEnvironment& environment);

}  // namespace tavrin
