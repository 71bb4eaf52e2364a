// The WhatsApp client's process: the sidecar named by TAVRIN_WHATSAPP_SIDECAR (else the Node program
// beside this file), started contained (its own process group, killed with this process, no new
// privileges) and spoken to in JSON lines: requests answered by id, events handed to `on_event`, and
// auth-state reads and writes served by `on_auth` from the session store.
//
//   auto sidecar = WhatsAppSidecar::start(executor, {}, handlers);
//   auto reply = co_await (*sidecar)->request({{"op", "send"}, {"to", jid}, {"text", t}, {"messageId", id}});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::inbound {

struct WhatsAppSidecarOptions {
  // The program and its arguments; empty: TAVRIN_WHATSAPP_SIDECAR, else node with the sidecar beside
  // the program's sources.
  std::vector<std::string> command;
  // Added to the sidecar's environment (TAVRIN_WHATSAPP_WS_URL passes through on its own).
  std::map<std::string, std::string> env;
  // A sidecar that stops reading its input is ended (its run then ends, and the adapter starts a new
  // one): once this much waits for it, or once one line has waited this long without a byte taken.
  std::size_t max_queued_input = 8u << 20;
  std::chrono::milliseconds input_stall{std::chrono::seconds(30)};
  // The longest line read from it; a longer one ends the sidecar's output.
  std::size_t max_line = 16u << 20;
};

// One line the sidecar wrote, sorted as the reader hands it on: an event, an auth-state request, the
// reply to a request (by its integer id), or nothing (not JSON, too deep, not an object, none of these).
struct SidecarLine {
  enum class Kind { ignored, event, auth, reply };
  Kind kind = Kind::ignored;
  std::int64_t id = 0;
  nlohmann::json message;
};
SidecarLine read_sidecar_line(std::string_view line);

// The sidecar's output cut into lines: `pending` keeps a line not yet ended across reads. Every whole
// line of `bytes` goes to `take`; false once the line still open is longer than `max_line`.
bool split_sidecar_lines(std::string& pending, std::string_view bytes, std::size_t max_line,
                         const std::function<void(std::string_view line)>& take);

struct WhatsAppSidecarHandlers {
  // One event ({"event": ...}); called on the reading task, in order.
  std::function<void(const nlohmann::json& event)> on_event;
  // One auth-state request; answers {"ok": true, "values": {...}} or {"ok": false, "error": text}.
  std::function<Task<nlohmann::json>(nlohmann::json request)> on_auth;
  // One line the sidecar wrote to its standard error ("[whatsapp] ..."); standard error when empty.
  std::function<void(std::string_view line)> on_diagnostic;
  // Once, when the sidecar's output has closed.
  std::function<void()> on_end;
};

class WhatsAppSidecar : public std::enable_shared_from_this<WhatsAppSidecar> {
 public:
  struct Impl;
  explicit WhatsAppSidecar(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~WhatsAppSidecar();

  [[nodiscard]] static Result<std::shared_ptr<WhatsAppSidecar>> start(Executor executor, WhatsAppSidecarOptions options,
                                                                      WhatsAppSidecarHandlers handlers);

  // Sends the request with an id of its own and awaits the reply ({"ok": ...}); fails when the process
  // ended or `limit` passed (code "timeout").
  [[nodiscard]] Task<Result<nlohmann::json>> request(nlohmann::json request,
                                                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  // Completes once the sidecar's output has closed.
  Task<void> ended();
  bool running() const;
  // Its output is still open and its input still takes lines: a request can still reach it.
  bool reachable() const;
  // It was ended because it stopped reading its input.
  bool stopped_reading() const;
  // Kills the process group (once the writer has let go of its input, so no write meets a closed pipe).
  void kill();

 private:
  std::shared_ptr<Impl> impl_;
};

// The sidecar's program as the environment names it.
std::vector<std::string> default_whatsapp_sidecar_command();
// Why `command` cannot run as the sidecar (the built-in one without the packages npm puts beside it), in
// words that say how to mend it; none when nothing is known to be missing.
std::optional<std::string> whatsapp_sidecar_missing(const std::vector<std::string>& command);

}  // namespace tavrin::channels::inbound
