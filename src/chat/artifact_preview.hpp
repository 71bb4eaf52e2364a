// The artifact preview server: a plain-HTTP server on 127.0.0.1 that answers a registered preview id
// with one fixed bootstrap page. The user's HTML never reaches it: the page, framed by the interface,
// asks its parent window for the HTML through window messages (with the token of the URL's fragment)
// and writes it into its own sandboxed document. Natively only each preview's random id and byte size
// are kept, to bound how many previews exist (32) and how much HTML they stand for (64 MiB).
//
//   auto previews = std::make_shared<PreviewDocuments>(start_artifact_preview_server(app_executor));
//   auto created = create_artifact_preview(*previews, html);  // {id, url}; the interface frames url
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::chat {

inline constexpr std::uint64_t kMaxPreviewBytes = 20'971'520;
inline constexpr std::size_t kMaxPreviewEntries = 32;
inline constexpr std::uint64_t kMaxPreviewTotalBytes = 67'108'864;
inline constexpr std::string_view kPreviewTooLarge = "HTML preview is too large (maximum 20 MB)";
inline constexpr std::string_view kPreviewStartFailed = "Couldn't start HTML preview: ";

struct PreviewEntry {
  std::string id;  // random UUID v4, lower case
  std::uint64_t size = 0;
};

// Registered previews, oldest first; shared by the commands and the request handler.
struct PreviewIndex {
  std::mutex mutex;
  std::deque<PreviewEntry> entries;  // guarded by mutex
  std::uint64_t total = 0;           // guarded by mutex: the sum of the entries' sizes
};

// The managed state of the previews, created once at start-up.
struct PreviewDocuments {
  // The base URL ("http://127.0.0.1:<port>"), or the start-up failure ("Couldn't start HTML preview: ...").
  Result<std::string> server = fail(std::string(kPreviewStartFailed) + "not started");
  std::shared_ptr<PreviewIndex> index = std::make_shared<PreviewIndex>();
  // Keeps the serving server alive as long as the state.
  std::shared_ptr<void> serving;
};

// Bounds on the preview server's clients, so that connections that never send a request cannot take the
// program's descriptors. Tests shorten them.
struct PreviewServerLimits {
  // Connections at once; when all are taken, the oldest one that has sent nothing for `silent_grace` makes room,
  // else the one kept alive longest without a request; one at work keeps its place and the newcomer is refused.
  std::size_t max_connections = 64;
  // How long a request head may take to arrive whole.
  std::chrono::milliseconds request_head{std::chrono::seconds(5)};
  // How long a newcomer has to say its first bytes before it counts as silent.
  std::chrono::milliseconds silent_grace{20};
};

// Binds 127.0.0.1 on a port the system chooses and serves on `executor` until the state is dropped (in
// the program: until exit); only this account's programs are served. Never fails: a failure is written to
// standard error and held in `server`.
[[nodiscard]] PreviewDocuments start_artifact_preview_server(const Executor& executor, PreviewServerLimits limits = {});

// With the index locked by the caller: evicts the oldest entries until the new one fits, appends it and
// answers its id; kPreviewTooLarge for more than 20 MiB, leaving the index unchanged. Only the HTML's
// byte length is kept.
[[nodiscard]] Result<std::string> register_preview_document(PreviewIndex& index, std::string html);
// Whether an entry has exactly this id.
[[nodiscard]] bool contains_preview_document(PreviewIndex& index, std::string_view id);
// Removes the entry with exactly this id; an unknown id changes nothing.
void release_preview_document(const PreviewDocuments& documents, std::string_view id);

// The fixed pages the server answers with.
std::string_view preview_bootstrap_page();
std::string_view preview_unavailable_page();

struct CreatedPreview {
  std::string id;
  std::string url;  // base URL, "/", id, "#", a fresh token (an independent UUID v4)
};

// Registers `html` and answers the URL to frame; fails with the held start-up failure or kPreviewTooLarge.
[[nodiscard]] Result<CreatedPreview> create_artifact_preview(const PreviewDocuments& documents, std::string html);
// Whether the preview is still registered (always false when the server did not start).
[[nodiscard]] bool has_artifact_preview(const PreviewDocuments& documents, std::string_view id);

}  // namespace tavrin::chat
