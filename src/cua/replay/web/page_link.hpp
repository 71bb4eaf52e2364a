// What a page driver needs of its connection to the browser extension: one request answered by one
// reply under a time limit, the browser name the extension announced, and the DOM sink through which a
// recording receives the page's events. The hub's own link and the local client's link both serve it.
//
//   Result<PageReply> reply = co_await link.request({{"cmd", "tab_info"}}, 20s);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/web/dom_consequence.hpp"

namespace tavrin::cua::replay {

// The extension's answer to one command.
struct PageReply {
  bool ok = false;
  std::optional<std::string> value{};
  std::optional<std::string> error{};
};

// One observation of the page: a page state ("ready", "navigate"), "consequence", or a user action.
struct DomEvent {
  std::string type{};
  std::string url{};
  std::optional<DomSelector> selector{};
  std::optional<std::string> value{};
  std::optional<web::DomConsequence> consequence{};
};
// A recording status the hub hands on ("capturing", "armed_no_page").
struct RecordingStatus {
  std::string state{};
};
using DomSinkMessage = std::variant<DomEvent, RecordingStatus>;

// The receiving end of a DOM sink.
class DomReceiver {
 public:
  virtual ~DomReceiver() = default;
  // None once the sink was closed.
  virtual Task<std::optional<DomSinkMessage>> next() = 0;
  virtual void close() = 0;
};

class PageLink {
 public:
  virtual ~PageLink() = default;
  // `command` holds "cmd" and its kind's keys; the link adds "id" and "ttl_ms" (the limit) and waits at
  // most `limit`. Errors carry the round trip's texts ("browser connection closed", ...).
  virtual Task<Result<PageReply>> request(nlohmann::ordered_json command, std::chrono::milliseconds limit) = 0;
  // Empty before the extension's hello.
  virtual std::string current_browser_name() const = 0;
  // A new sink in place of the link's previous one.
  virtual std::shared_ptr<DomReceiver> install_dom_sink() = 0;
  virtual void remove_dom_sink() = 0;
};

}  // namespace tavrin::cua::replay
