// A download host on loopback HTTPS for installer tests: files the test puts up are served whole (with
// their length) or held after a first piece until the test lets go, and every request is recorded.
// Also the small inputs an install needs: ZIP archives built from a list of entries (hostile ones
// included) and stand-in server programs that answer --version as the test wants.
//
//   FakeDownloadHost host;
//   host.put("/llama.zip", make_zip({{.name = "bin/llama-server", .data = version_script(0)}}));
//   builder.manage(std::make_shared<InstallSettings>(InstallSettings{.extra_ca_pem = host.certificate_pem()}));
//   ... install from host.url("/llama.zip") ...
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

class FakeDownloadHost {
 public:
  FakeDownloadHost();

  // Serves `body` whole at `path`, with its length declared.
  void put(const std::string& path, std::string body);
  // Sends `first` (no length declared), then holds the rest until `release` opens.
  void put_stalled(const std::string& path, std::string first, std::shared_ptr<FakeGate> release,
                   std::string rest = {});
  // Answers `status` with a short body.
  void put_status(const std::string& path, int status);

  std::string url(std::string_view path) const { return server_.url(path); }
  const std::string& certificate_pem() const { return server_.certificate_pem(); }
  // Requests that asked for `path` so far.
  std::size_t requests_for(std::string_view path) const;
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

struct ArchiveEntrySpec {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string name;
  std::string data{};      // file contents, or the link's target
  unsigned mode = 0644;
  Kind kind = Kind::file;
};
// A ZIP archive holding the entries in order, written with libarchive; a gzip-compressed tar archive with
// `tar_gz` (ZIP has no hard links or FIFOs).
std::string make_zip(const std::vector<ArchiveEntrySpec>& entries, bool tar_gz = false);

// A shell script standing in for llama-server: on --version it writes `stderr_text` to standard error
// and exits with `exit_code`; with `hang` it never exits.
std::string version_script(int exit_code, std::string_view stderr_text = {}, bool hang = false);

// Lower-case hex SHA-256 of `data`.
std::string sha256_of(std::string_view data);

}  // namespace tavrin::test
