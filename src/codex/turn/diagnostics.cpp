#include "codex/turn/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/http_server.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/user_error.hpp"

namespace tavrin::codex::turn {

using nlohmann::json;

struct ChatRequestDiagnostic {
  std::string provider = "routing";
  std::string at;
  std::optional<std::string> request_id;
  std::optional<std::string> upstream_request_id;
  std::optional<std::string> model;
  std::string stage = "requesting";
  std::uint64_t sequence = 0;
  std::optional<std::uint16_t> status;
};

struct RunDiagnostics {
  // Constant: what the record's times are read on, and where it is registered (none: nowhere).
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RunDiagnosticsRegistry> registry;
  std::mutex mutex;
  // Guarded by mutex.
  std::string thread_id;
  std::string run_id;
  std::string started_at;
  std::deque<ChatRequestDiagnostic> requests;
  std::optional<std::string> turn_id;
  std::uint64_t request_sequence = 0;
  bool truncated = false;
  std::optional<bool> managed_workspace;
  // The failure text this run handed to the support-error recorder, and the value it gave back: the
  // same failure finished again (the streamed error, then the command's answer) is the same support
  // error, recorded once and named by one error id.
  std::optional<std::pair<std::string, json>> recorded_failure;
};

namespace {

constexpr std::size_t kMaxTrackedRequests = 32;

std::string diagnostic_now(const Clock& clock) {
  std::int64_t ns = now_epoch_ns(clock);
  int digits = 9;
  if (ns % 1'000'000'000 == 0) {
    digits = 0;
  } else if (ns % 1'000'000 == 0) {
    digits = 3;
  } else if (ns % 1'000 == 0) {
    digits = 6;
  }
  return format_rfc3339_ns(ns, digits, UtcSuffix::offset);
}

// The entry as an object of either JSON kind: absent values leave their keys out.
template <class Json>
Json entry_object(const ChatRequestDiagnostic& entry) {
  Json out = Json::object();
  if (entry.request_id) out["request_id"] = *entry.request_id;
  if (entry.upstream_request_id) out["upstream_request_id"] = *entry.upstream_request_id;
  out["provider"] = entry.provider;
  if (entry.model) out["model"] = *entry.model;
  if (entry.status) out["status"] = *entry.status;
  out["stage"] = entry.stage;
  out["at"] = entry.at;
  return out;
}

json entry_json(const ChatRequestDiagnostic& entry) { return entry_object<json>(entry); }

// The log line keeps the entry's keys in the order a reader scans them.
std::string entry_log_text(const ChatRequestDiagnostic& entry) {
  return entry_object<nlohmann::ordered_json>(entry).dump();
}

void log_entry(const RunDiagnostics& record, const ChatRequestDiagnostic& entry) {
  if (!log_enabled(LogLevel::debug)) return;
  log_line(LogLevel::debug, "[chat-request] ",
           "thread_id=" + record.thread_id + " run_id=" + record.run_id + " request=" + entry_log_text(entry));
}

ChatRequestDiagnostic* find_entry(RunDiagnostics& record, std::uint64_t sequence) {
  for (auto& entry : record.requests) {
    if (entry.sequence == sequence) return &entry;
  }
  return nullptr;
}

bool printable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string> first_request_id_header(const HttpHeaders& headers,
                                                   std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto value = headers.get(name);
    if (!value || value->empty() || !printable_header_value(*value)) continue;
    if (!is_safe_diagnostic_value(*value, 256)) continue;
    return std::string(*value);
  }
  return std::nullopt;
}

bool terminal_stage(std::string_view stage) {
  return stage == "body_received" || stage == "stream_ended" || stage == "completed";
}

}  // namespace

// The registry's table, for the handles, the start of a run and the request tracking.
struct RunRegistryAccess {
  static void add(RunDiagnosticsRegistry& registry, std::string thread_id, std::shared_ptr<RunDiagnostics> record) {
    std::lock_guard lock(registry.mutex_);
    registry.runs_.insert_or_assign(std::move(thread_id), std::move(record));
    // Entries of records that are gone are dropped as new runs begin.
    std::erase_if(registry.runs_, [](const auto& e) { return e.second.expired(); });
  }
  static void remove(RunDiagnosticsRegistry& registry, const std::string& thread_id,
                     const std::shared_ptr<RunDiagnostics>& record) {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.runs_.find(thread_id);
    // A later run on the same thread keeps its entry.
    if (it != registry.runs_.end() && it->second.lock() == record) registry.runs_.erase(it);
  }
  static std::shared_ptr<RunDiagnostics> find(RunDiagnosticsRegistry& registry, std::string_view thread_id) {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.runs_.find(thread_id);
    return it == registry.runs_.end() ? nullptr : it->second.lock();
  }
};

RunDiagnosticsHandle::RunDiagnosticsHandle(std::shared_ptr<RunDiagnostics> record) : record_(std::move(record)) {}

RunDiagnosticsHandle::RunDiagnosticsHandle(RunDiagnosticsHandle&&) noexcept = default;

RunDiagnosticsHandle& RunDiagnosticsHandle::operator=(RunDiagnosticsHandle&& other) noexcept {
  if (this != &other) {
    RunDiagnosticsHandle old(std::move(*this));
    record_ = std::move(other.record_);
  }
  return *this;
}

RunDiagnosticsHandle::~RunDiagnosticsHandle() {
  if (!record_ || !record_->registry) return;
  std::string thread_id;
  {
    std::lock_guard lock(record_->mutex);
    thread_id = record_->thread_id;
  }
  RunRegistryAccess::remove(*record_->registry, thread_id, record_);
}

void RunDiagnosticsRegistry::set_support_error_recorder(SupportErrorRecorder recorder) { recorder_.set(std::move(recorder)); }
SupportErrorRecorder RunDiagnosticsRegistry::support_error_recorder() const { return recorder_.get(); }


RunDiagnosticsHandle begin_run_diagnostics(std::shared_ptr<RunDiagnosticsRegistry> registry, std::string thread_id,
                                           std::shared_ptr<const Clock> clock) {
  auto record = std::make_shared<RunDiagnostics>();
  record->clock = std::move(clock);
  record->registry = registry;
  record->thread_id = thread_id;
  record->run_id = new_uuid_v4();
  record->started_at = diagnostic_now(*record->clock);
  if (registry) RunRegistryAccess::add(*registry, std::move(thread_id), record);
  return RunDiagnosticsHandle(std::move(record));
}

void set_run_managed_workspace(const RunDiagnosticsHandle& handle, bool managed) {
  std::lock_guard lock(handle.record()->mutex);
  handle.record()->managed_workspace = managed;
}

void set_run_turn_id(const RunDiagnosticsHandle& handle, std::string turn_id) {
  std::lock_guard lock(handle.record()->mutex);
  handle.record()->turn_id = std::move(turn_id);
}

std::string run_diagnostics_id(const RunDiagnosticsHandle& handle) {
  std::lock_guard lock(handle.record()->mutex);
  return handle.record()->run_id;
}

std::optional<ChatRequestTracker> track_routed_chat_request(RunDiagnosticsRegistry& registry, std::string_view kind,
                                                            const HttpHeaders& headers) {
  if (kind == "approval-review") return std::nullopt;
  auto thread_id = headers.get("x-tavrin-thread-id");
  if (!thread_id || !printable_header_value(*thread_id)) return std::nullopt;
  std::shared_ptr<RunDiagnostics> record = RunRegistryAccess::find(registry, *thread_id);
  if (!record) return std::nullopt;
  std::lock_guard lock(record->mutex);
  ++record->request_sequence;
  if (record->requests.size() >= kMaxTrackedRequests) {
    record->requests.pop_front();
    record->truncated = true;
  }
  ChatRequestDiagnostic entry;
  entry.at = diagnostic_now(*record->clock);
  entry.sequence = record->request_sequence;
  record->requests.push_back(std::move(entry));
  return ChatRequestTracker{record, record->request_sequence};
}

void set_chat_request_route(const ChatRequestTracker& tracker, std::string_view provider,
                            std::optional<std::string_view> model) {
  std::lock_guard lock(tracker.record->mutex);
  ChatRequestDiagnostic* entry = find_entry(*tracker.record, tracker.sequence);
  if (entry == nullptr) return;
  entry->provider = sanitize_diagnostic_value(provider).value_or("unknown");
  entry->model = model ? sanitize_diagnostic_value(*model) : std::nullopt;
  log_entry(*tracker.record, *entry);
}

void record_chat_request_response(const ChatRequestTracker& tracker, std::uint16_t status, const HttpHeaders& headers,
                                  std::optional<std::string_view> model) {
  std::lock_guard lock(tracker.record->mutex);
  ChatRequestDiagnostic* entry = find_entry(*tracker.record, tracker.sequence);
  if (entry == nullptr) return;
  entry->status = status;
  entry->request_id = first_request_id_header(headers, {"x-request-id", "request-id", "x-amzn-requestid"});
  auto upstream = first_request_id_header(headers, {"x-upstream-request-id", "x-provider-request-id",
                                                    "openai-request-id", "anthropic-request-id", "request-id"});
  entry->upstream_request_id = upstream == entry->request_id ? std::nullopt : upstream;
  if (model) {
    if (auto clean = sanitize_diagnostic_value(*model)) entry->model = std::move(clean);
  }
  entry->stage = status >= 200 && status <= 299 ? "streaming" : "http_error";
  log_entry(*tracker.record, *entry);
}

void set_chat_request_stage(const ChatRequestTracker& tracker, std::string_view stage) {
  std::lock_guard lock(tracker.record->mutex);
  ChatRequestDiagnostic* entry = find_entry(*tracker.record, tracker.sequence);
  if (entry == nullptr) return;
  if (entry->stage != "http_error") {
    if (!terminal_stage(stage) || entry->stage == "streaming") entry->stage = std::string(stage);
  }
  log_entry(*tracker.record, *entry);
}

bool is_safe_diagnostic_value(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  if (text.size() > 2 && (starts("sk-") || starts("sk_"))) return false;
  if (text.size() >= 5 && (starts("sess-") || starts("sess_"))) return false;
  if (text.size() > 2 && starts("eyJ") && text.find('.') != std::string_view::npos) return false;
  if (text[0] == '/' || text[0] == '\\') return false;
  if (text.size() >= 2 && (starts("~/") || starts("~\\"))) return false;
  if (text.size() >= 5 && starts("http:")) return false;
  if (text.size() >= 6 && starts("https:")) return false;
  if (text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return false;
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::optional<std::string> sanitize_diagnostic_value(std::string_view text) {
  if (!is_safe_diagnostic_value(text, 200)) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = text.find('/', start);
    std::string_view segment = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}


namespace {

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first "status NNN" (or "status: NNN", "status code NNN") in the text.
std::optional<std::uint16_t> status_in_text(std::string_view text) {
  for (std::string_view lead : {"status code ", "status: ", "status "}) {
    for (std::size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
      std::string_view digits = text.substr(at + lead.size(), 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          (at + lead.size() + 3 == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + lead.size() + 3])))) {
        return static_cast<std::uint16_t>(std::stoi(std::string(digits)));
      }
    }
  }
  return std::nullopt;
}

// The message of the gateway's own refusal quoted in the text ({"error":{"message":…,"type":"router_error"}}):
// the status beside it is the gateway's, not the provider's, which may never have answered at all.
std::optional<std::string> gateway_failure_message(std::string_view text) {
  if (!contains_text(text, "router_error")) return std::nullopt;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string();
  const json body = json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return std::string();
  const json& error = body["error"];
  if (error.value("type", json()) != json("router_error") || !error.value("message", json()).is_string()) {
    return std::string();
  }
  return error["message"].get<std::string>();
}

}  // namespace

std::optional<std::string> run_failure_cause(std::string_view failure, const std::optional<RequestFacts>& last) {
  const std::optional<std::string> host = failure_host(failure);
  const std::optional<std::string> network = network_failure_words(failure);
  const std::string models = "the provider settings";

  // The approval mode is read first, so a chat id that names no stored chat fails there too.
  const bool approval_unread = contains_text(failure, "Could not read action approval from SQLite. Select an approval mode");
  if (approval_unread && contains_text(failure, "Query returned no rows")) {
    return std::string("No chat is stored under this chat's id, so no turn was started. Save the chat first, then "
                       "send the message again.");
  }
  // A chat an earlier version kept under a setting that matches none of the modes has none until the user
  // picks one: no turn starts, and no request was made.
  if (approval_unread || contains_text(failure, "Select a supported action approval mode before sending a message.")) {
    return std::string("This chat has no approval mode (an earlier version's setting matches none of them), so no "
                       "turn was started. Choose one for the chat (ask-for-approval, approve-for-me or full-access), "
                       "then send the message again.");
  }
  // The chat names a folder of the user's that is gone (moved, renamed, an unplugged disk): only the user can
  // point it at one that exists, and the path is theirs to see.
  constexpr std::string_view no_workspace = "workspace folder does not exist: ";
  if (failure.starts_with(no_workspace)) {
    return "The workspace folder " + std::string(failure.substr(no_workspace.size())) +
           " does not exist or is not a folder, so no turn was started. Choose an existing folder for the chat, "
           "then send the message again.";
  }
  if (contains_text(failure, "personal_sign_in_required") ||
      contains_text(failure, "The enrolled signing key was lost. Sign in again for cloud access")) {
    return std::string("Tavrin's cloud needs you to sign in again. Sign in, then send the message again.");
  }
  // The runtime keeps each thread's record in the profile, and the chat's rows go there too: with its disk full
  // neither can be written, whatever else the runtime's text goes on to say.
  if (contains_text(failure, "No space left on device") || contains_text(failure, "database or disk is full")) {
    return std::string("The disk that holds Tavrin's data is full, so the turn could not be kept. Free some space "
                       "on it, then send the message again.");
  }
  // The agent runtime is fetched on first use; a machine without the network can name its own.
  const bool runtime_download = contains_text(failure, "@openai/codex") || contains_text(failure, "codex-package") ||
                                (contains_text(failure, "Codex runtime") && !contains_text(failure, "app-server"));
  if (runtime_download) {
    std::string out = "The agent runtime could not be downloaded";
    if (host) out += " from " + *host;
    if (network) out += ": " + (host ? *host : std::string("the server")) + (network->starts_with("its") ? " could not be reached, " : " ") + *network;
    out += ". Check your internet connection and try again, or set TAVRIN_CODEX_APP_SERVER to the path of an "
           "installed agent runtime (codex app-server) and restart Tavrin.";
    return out;
  }
  // Mostly a TAVRIN_CODEX_APP_SERVER that names no file: the launcher's text ends with the path it tried.
  constexpr std::string_view missing = "app-server is not installed at ";
  if (const std::size_t at = failure.find(missing); at != std::string_view::npos) {
    return "The agent runtime is not installed at " + std::string(failure.substr(at + missing.size())) +
           ". Set TAVRIN_CODEX_APP_SERVER to the path of an installed agent runtime (codex app-server), or leave it "
           "unset for the pinned one, and restart Tavrin.";
  }
  // The model gateway did not start, so no request left: its own text says why (a port taken) and what to do.
  constexpr std::string_view gateway_down = "local_router_unavailable: ";
  if (const std::size_t at = failure.find(gateway_down); at != std::string_view::npos) {
    const std::string said(failure.substr(at + gateway_down.size()));
    if (said.starts_with("Tavrin could not start its chat connection")) return said;
    return "Tavrin's model gateway could not start (" + said +
           "). Open System Status to check the local router, or restart Tavrin.";
  }
  // A chat whose history has grown past what one line of the runtime's connection may carry: each turn of it
  // brings the history back in one line, so every later turn of the chat fails the same way, and a new chat
  // is the way on.
  constexpr std::string_view long_line = "app-server read failed: line longer than ";
  if (const std::size_t at = failure.find(long_line); at != std::string_view::npos) {
    const std::string_view rest = failure.substr(at + long_line.size());
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    std::string limit = "the most";
    if (!digits.empty() && digits.size() < 19) limit = "the " + std::to_string(std::stoull(std::string(digits)) >> 20) + " MiB";
    return "This chat's history is larger than " + limit +
           " Tavrin takes from the agent runtime in one message, so the turn could not run, and neither can later "
           "ones in this chat. Go on in a new chat.";
  }
  // The runtime refuses a message past its length before the turn starts; its refusal mentions the runtime and
  // that the turn could not start, but the runtime is fine and only a shorter message gets through.
  constexpr std::string_view too_long = "Input exceeds the maximum length of ";
  if (const std::size_t at = failure.find(too_long); at != std::string_view::npos) {
    std::string_view rest = failure.substr(at + too_long.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    const std::string_view limit = rest.substr(0, digits);
    return "The message is too long: the agent runtime takes at most " +
           (limit.empty() ? std::string("about a million") : std::string(limit)) +
           " characters in one message, so no turn was started. Shorten it or split it over several messages, then "
           "send it again.";
  }
  if (contains_text(failure, "app-server") &&
      (contains_text(failure, "unavailable") || contains_text(failure, "stopped responding") ||
       contains_text(failure, "could not start") || contains_text(failure, "exited"))) {
    return std::string("The agent runtime stopped or could not start. Open System Status to check the chat runtime, "
                       "or restart Tavrin.");
  }

  std::string provider = "The model provider";
  if (last && last->provider && *last->provider != "routing" && *last->provider != "unknown") {
    provider += " " + *last->provider;
  }
  if (host) provider += " at " + *host;
  const std::optional<std::string> gateway_own = gateway_failure_message(failure);
  // The gateway cannot read a chat id that is not plain ASCII from its header, and refuses the request before
  // any provider is asked; a chat made outside the interface (whose ids are plain) can carry one.
  if (gateway_own && contains_text(*gateway_own, "failed to convert header to a str")) {
    return std::string("This chat's id holds characters other than plain ASCII, which Tavrin's model gateway cannot "
                       "route, so no model was asked. Start a new chat, or keep this one under an id of ASCII "
                       "letters, digits and dashes.");
  }
  // The chat's own routing is read from the app database before any provider is asked: when that read fails,
  // the database is at fault, not the model the chat keeps, and choosing another one would not help.
  if (gateway_own && gateway_own->starts_with("Could not read thread routing from SQLite: ") &&
      contains_text(*gateway_own, "app sqlite call: ")) {
    return std::string("Tavrin could not read this chat's settings from its database, so no model was asked. "
                       "Restart Tavrin and send the message again; if this keeps happening, sign in again.");
  }
  std::optional<std::uint16_t> status;
  if (last && last->status && *last->status >= 400) {
    status = last->status;
  } else if (!gateway_own) {
    status = status_in_text(failure);
  }
  // The on-device servers run here, so one that cannot be reached is not running: no address or network to check.
  if (last && last->provider == std::optional<std::string>("local") && last->stage == "transport_error" &&
      !last->status) {
    return std::string("The on-device model is not running. Turn On-device AI on with the model installed (System "
                       "Status shows the on-device servers), or choose a cloud model for the chat.");
  }
  if (network) {
    return provider + (network->starts_with("its") ? " could not be reached: " : " ") + *network +
           ". Check your internet connection and the provider's base URL in " + models + ".";
  }
  // The gateway never reached the provider: the runtime's "last status: 502" is the gateway's own answer.
  if (last && last->stage == "transport_error" && !last->status && !gateway_own && status_in_text(failure) == 502) {
    if (last->provider && *last->provider == "tavrin") {
      return std::string("Tavrin's cloud could not be reached. Check your internet connection and send the message "
                         "again, or choose a model of another provider for the chat.");
    }
    return provider + " could not be reached. Check that it is running and its base URL in " + models +
           ", then send the message again.";
  }
  if (last && last->stage == "stream_timeout") {
    return provider + " did not answer in time. Try again, or choose another model in " + models + ".";
  }
  if (status && (*status == 401 || *status == 403)) {
    return provider + " refused the key (status " + std::to_string(*status) + "). Check the provider's API key in " +
           models + ".";
  }
  if (status && *status == 429) {
    return provider + " is limiting requests (status 429). Wait a moment and try again, or check the plan of the key.";
  }
  if (status && *status >= 500) {
    return provider + " answered " + std::to_string(*status) + ". Try again later, or choose another model in " +
           models + ".";
  }
  if (status && *status >= 400) {
    return provider + " refused the request (status " + std::to_string(*status) +
           "). Check the model chosen for the chat and the provider's settings.";
  }
  // The provider answered, but its stream ended before the answer's last event.
  if (contains_text(failure, "stream disconnected before completion")) {
    return provider + " ended its answer before it was complete. Send the message again, or choose another model "
           "in " + models + ".";
  }
  if (last && last->stage == "routing_error") {
    // The routing's own refusal already says what to change (turn On-device AI on, configure a cloud model);
    // only a chat routing that could not be read leaves nothing to do but choose the model again.
    if (gateway_own && !gateway_own->empty() && !gateway_own->starts_with("Could not read thread routing from SQLite: ") &&
        *gateway_own != "Invalid stored routing target" && *gateway_own != "Invalid Tavrin routing context") {
      std::string refusal = *gateway_own;
      while (!refusal.empty() && (refusal.back() == ' ' || refusal.back() == '\n')) refusal.pop_back();
      // A refusal may quote a provider's answer; the user reads it without its keys.
      if (!refusal.empty()) return redact_known_patterns(refusal);
    }
    return std::string("No model could be chosen for this message. Choose a model for the chat and send it again.");
  }
  // The gateway's message is the raw failure text, which only the support error may keep: it stays out.
  if (gateway_own) return provider + " did not answer. Check that it is running and its base URL in " + models + ".";
  return std::nullopt;
}

namespace {

// The newest request that failed, else the newest request; none before the first. Called under the
// record's lock.
std::optional<RequestFacts> last_request_facts(const RunDiagnostics& record) {
  std::optional<RequestFacts> last;
  for (auto it = record.requests.rbegin(); it != record.requests.rend(); ++it) {
    const bool failed = it->stage != "requesting" && it->stage != "streaming" && it->stage != "completed" &&
                        it->stage != "stream_ended" && it->stage != "body_received";
    if (failed || !last) last = RequestFacts{.provider = it->provider, .status = it->status, .stage = it->stage};
    if (failed) break;
  }
  return last;
}

std::optional<std::string> cause_of(const RunDiagnostics& record, std::string_view failure,
                                    const std::optional<RequestFacts>& last) {
  // The user chose to quit: the runtime stopping under the turn is no fault to look into.
  if (record.registry && record.registry->program_exiting()) return std::string("Tavrin quit before the answer was finished.");
  return run_failure_cause(failure, last);
}

}  // namespace

std::optional<std::string> gateway_sentence(std::string_view failure) {
  constexpr std::string_view lead = "unexpected status ";
  const std::size_t at = failure.find(lead);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = failure.find(": ", at + lead.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view said = failure.substr(colon + 2);
  // The runtime names the address it asked, the gateway's own loopback one: no help to the user.
  if (const std::size_t url = said.rfind(", url: "); url != std::string_view::npos &&
                                                    said.find(' ', url + 7) == std::string_view::npos) {
    said = said.substr(0, url);
  }
  std::string message(said);
  if (std::optional<std::string> own = gateway_failure_message(said)) {
    if (own->empty()) return std::nullopt;
    message = std::move(*own);
  } else if (said.starts_with("{")) {
    return std::nullopt;  // a body of someone else's: nothing the user reads
  }
  constexpr std::string_view backend = "backend error: ";
  if (std::string_view(message).starts_with(backend)) message.erase(0, backend.size());
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.pop_back();
  if (message.empty()) return std::nullopt;
  // A provider's refusal passed on by the gateway may quote a key; the user reads it without.
  return redact_known_patterns(message);
}

std::optional<std::string> run_failure_sentence(const RunDiagnosticsHandle* handle, std::string_view failure) {
  // Only the runtime's wrapping of an answer is said anew; the program's own failure texts stay as written.
  std::optional<std::string> said = gateway_sentence(failure);
  if (!said || handle == nullptr) return said;
  const auto& record = handle->record();
  std::optional<RequestFacts> last;
  {
    std::lock_guard lock(record->mutex);
    last = last_request_facts(*record);
  }
  if (last || (record->registry && record->registry->program_exiting())) {
    if (auto cause = cause_of(*record, failure, last)) return cause;
  }
  return said;
}

std::string finish_run_diagnostics(const RunDiagnosticsHandle& handle, std::string_view failure) {
  const auto& record = handle.record();
  std::string thread_id;
  std::optional<json> earlier;
  {
    std::lock_guard lock(record->mutex);
    thread_id = record->thread_id;
    if (record->recorded_failure && record->recorded_failure->first == failure) earlier = record->recorded_failure->second;
  }
  json failure_value;
  if (earlier) {
    failure_value = std::move(*earlier);
  } else {
    const SupportErrorRecorder recorder_copy =
        record->registry ? record->registry->support_error_recorder() : SupportErrorRecorder{};
    failure_value = recorder_copy ? recorder_copy(thread_id, failure) : json(redact_known_patterns(failure));
    std::lock_guard lock(record->mutex);
    record->recorded_failure.emplace(std::string(failure), failure_value);
  }

  json out = json::object();
  std::optional<RequestFacts> last;
  {
    std::lock_guard lock(record->mutex);
    last = last_request_facts(*record);
    out["thread_id"] = record->thread_id;
    out["run_id"] = record->run_id;
    if (record->turn_id) out["turn_id"] = *record->turn_id;
    if (record->managed_workspace) out["managed_workspace"] = *record->managed_workspace;
    out["started_at"] = record->started_at;
    json requests = json::array();
    for (const auto& entry : record->requests) requests.push_back(entry_json(entry));
    out["requests"] = std::move(requests);
    out["truncated"] = record->truncated;
  }
  out["failed_at"] = diagnostic_now(*record->clock);
  out["failure"] = std::move(failure_value);
  if (auto cause = cause_of(*record, failure, last)) out["cause"] = std::move(*cause);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

void DiagnosticsChunkSink::push_chunk(UiChunk chunk) {
  if (chunk_type(chunk) == "error") {
    std::string text = chunk.contains("errorText") && chunk["errorText"].is_string()
                           ? chunk["errorText"].get<std::string>()
                           : std::string();
    inner_.push_chunk(error_chunk(finish_run_diagnostics(handle_, text)));
    return;
  }
  inner_.push_chunk(std::move(chunk));
}

void DiagnosticsChunkSink::turn_started(std::string turn_id) {
  set_run_turn_id(handle_, turn_id);
  inner_.turn_started(std::move(turn_id));
}

}  // namespace tavrin::codex::turn
