// How the program's HTTP and WebSocket clients reach loopback stand-ins of outside services: the values of
// TAVRIN_EXTRA_CA_FILE and TAVRIN_RESOLVE, read once by their owners and handed to the clients in their options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavrin {

// What each extra CA file named so far held when it was last usable, for the clients of one process: the file
// is read again only when it changed (its identity, size or times), not per client. A file that cannot be
// used once it was read leaves its last certificates in force, said once on standard error for each change;
// one never read fails with "TAVRIN_EXTRA_CA_FILE ...". Each process mode makes one at start-up and hands it
// to every owner of clients in their HttpEnvironment.
class ExtraCaFiles {
 public:
  Result<std::string> pem_for(const std::string& path);

 private:
  struct Version {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Version&) const = default;
  };
  struct Known {
    Version version;
    std::optional<std::string> pem;  // the last certificates read
    std::string problem;             // why the current version cannot be used
  };
  static Version version_of(const std::string& path);

  std::mutex mutex_;
  std::map<std::string, Known> files_;
};

// The variables ignored when empty; tests name their own stand-ins here instead of setting the variables.
struct HttpEnvironment {
  // TAVRIN_EXTRA_CA_FILE: a PEM file of certificates trusted in addition, as far as environment_ca_trust() lets
  // them reach.
  std::string extra_ca_file{};
  // TAVRIN_RESOLVE: "host:port:address" entries (or the connect-to form "host:port:address:port", which also
  // moves the port) separated by commas or spaces.
  std::string resolve{};
  // Where the clients made with this environment take the extra CA file's certificates from; none: each
  // client reads the file for itself, and one that is gone refuses the client.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};
// The two variables as the process has them, with the process's `ca_files`.
HttpEnvironment read_http_environment(std::shared_ptr<ExtraCaFiles> ca_files);

// What is wrong with the environment's extra CA file (missing, unreadable, no certificates), said for the
// user with the file and the variable named; none when it is fine or not set. A client is refused while
// the file is wrong, so a program checks this first and sets the variable aside.
std::optional<std::string> extra_ca_file_problem(const HttpEnvironment& environment);

}  // namespace tavrin
