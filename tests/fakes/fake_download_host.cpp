#include "fakes/fake_download_host.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include "core/crypto.hpp"

namespace tavrin::test {

FakeDownloadHost::FakeDownloadHost() : server_({.tls = true}) {}

void FakeDownloadHost::put(const std::string& path, std::string body) {
  server_.on("GET", path, FakeReply{.status = 200, .body = std::move(body)});
}

void FakeDownloadHost::put_stalled(const std::string& path, std::string first, std::shared_ptr<FakeGate> release,
                                   std::string rest) {
  std::vector<std::string> chunks{std::move(first)};
  if (!rest.empty()) chunks.push_back(std::move(rest));
  else chunks.push_back(std::string());
  server_.on("GET", path, FakeReply{.status = 200, .chunks = std::move(chunks), .hold_after_first_chunk = std::move(release)});
}

void FakeDownloadHost::put_status(const std::string& path, int status) {
  server_.on("GET", path, FakeReply{.status = status, .body = "no such file"});
}

std::size_t FakeDownloadHost::requests_for(std::string_view path) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) {
    if (request.path == path) ++count;
  }
  return count;
}

std::string make_zip(const std::vector<ArchiveEntrySpec>& entries, bool tar_gz) {
  std::string out;
  archive* writer = archive_write_new();
  if (tar_gz) {
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
  } else {
    archive_write_set_format_zip(writer);
  }
  archive_write_set_bytes_in_last_block(writer, 1);
  auto on_write = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  archive_write_open(writer, &out, nullptr, on_write, nullptr);
  for (const auto& spec : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, spec.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (spec.kind) {
      case ArchiveEntrySpec::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(spec.data.size()));
        break;
      case ArchiveEntrySpec::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntrySpec::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, spec.data.c_str());
        break;
      case ArchiveEntrySpec::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, spec.data.c_str());
        break;
      case ArchiveEntrySpec::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry, spec.mode);
    archive_write_header(writer, entry);
    if (spec.kind == ArchiveEntrySpec::Kind::file && !spec.data.empty()) {
      archive_write_data(writer, spec.data.data(), spec.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

std::string version_script(int exit_code, std::string_view stderr_text, bool hang) {
  std::string script = "#!/bin/sh\n";
  if (hang) script += "exec sleep 3600\n";
  if (!stderr_text.empty()) script += fmt::format("printf '%s' '{}' >&2\n", stderr_text);
  script += fmt::format("exit {}\n", exit_code);
  return script;
}

std::string sha256_of(std::string_view data) { return sha256_hex(byte_view(data)); }

}  // namespace tavrin::test
