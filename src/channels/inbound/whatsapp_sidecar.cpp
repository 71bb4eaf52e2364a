#include "channels/inbound/whatsapp_sidecar.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace tavrin::channels::inbound {

namespace asio = boost::asio;

SidecarLine read_sidecar_line(std::string_view line) {
  SidecarLine out;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return out;
  if (parsed->contains("event")) {
    out.kind = SidecarLine::Kind::event;
  } else if (parsed->contains("auth")) {
    out.kind = SidecarLine::Kind::auth;
  } else {
    auto id = parsed->find("id");
    if (id == parsed->end() || !id->is_number_integer()) return out;
    out.kind = SidecarLine::Kind::reply;
    out.id = id->get<std::int64_t>();
  }
  out.message = std::move(*parsed);
  return out;
}

bool split_sidecar_lines(std::string& pending, std::string_view bytes, std::size_t max_line,
                         const std::function<void(std::string_view line)>& take) {
  std::size_t start = 0;
  for (std::size_t newline; (newline = bytes.find('\n', start)) != std::string_view::npos; start = newline + 1) {
    const std::string_view piece = bytes.substr(start, newline - start);
    if (pending.empty()) {
      if (piece.size() > max_line) return false;
      take(piece);
      continue;
    }
    if (pending.size() + piece.size() > max_line) return false;
    pending.append(piece);
    take(pending);
    pending.clear();
  }
  const std::string_view rest = bytes.substr(start);
  if (pending.size() + rest.size() > max_line) return false;
  pending.append(rest);
  return true;
}

struct WhatsAppSidecar::Impl {
  // Constant after start.
  Executor executor;
  WhatsAppSidecarHandlers handlers;
  std::size_t max_queued_input = 0;
  std::chrono::milliseconds input_stall{};
  std::size_t max_line = 0;
  std::optional<platform::ChildProcess> child;

  // The lines waiting for the input pipe, which the writer task alone writes (without blocking a
  // runtime thread: the pipe is non-blocking); a sidecar that stops reading is ended, never waited on.
  std::mutex input_mutex;
  std::deque<std::string> queued;  // input_mutex
  std::size_t queued_bytes = 0;    // input_mutex; the line being written counts until it is written
  bool input_closed = false;       // input_mutex
  bool writer_running = true;      // input_mutex
  // The process is to be ended (input_mutex): by the writer once it has closed its end of the pipe, so
  // that no write of ours meets a reader already gone, or here when the writer is gone.
  bool ending = false;
  AsyncEvent input_ready;
  AsyncEvent give_up;  // cuts the writer's write short

  struct Pending {
    AsyncEvent done;
    std::optional<Result<nlohmann::json>> reply;
  };
  std::mutex mutex;
  std::map<int64_t, std::shared_ptr<Pending>> pending;  // guarded by mutex
  int64_t next_id = 0;                                  // guarded by mutex
  bool closed = false;                                  // guarded by mutex
  AsyncEvent ended;
  std::atomic<bool> ended_flag{false};
  std::atomic<bool> unread{false};

  void diagnostic(const std::string& line) {
    if (handlers.on_diagnostic) {
      handlers.on_diagnostic(line);
    } else {
      print_stderr_line(line);
    }
  }

  void close_input() {
    {
      std::lock_guard lock(input_mutex);
      input_closed = true;
      queued.clear();
      queued_bytes = 0;
    }
    input_ready.set();
  }

  // Ends the process; the reader then meets the end of its output, and the run ends as for a sidecar that
  // exited.
  void end_process() {
    bool writer_gone = false;
    {
      std::lock_guard lock(input_mutex);
      ending = true;
      input_closed = true;
      queued.clear();
      queued_bytes = 0;
      writer_gone = !writer_running;
    }
    input_ready.set();
    give_up.set();
    if (writer_gone) kill_process();
  }

  void kill_process() {
    if (child) (void)child->kill_group(9);  // the group may have ended already
  }

  void end_unread(const std::string& why) {
    diagnostic("[channels] WhatsApp sidecar stopped reading its input (" + why + "); ending it");
    unread = true;
    end_process();
  }

  // Queues one line; never waits for the sidecar.
  Status write_line(const nlohmann::json& message) {
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool overflowing = false;
    {
      std::lock_guard lock(input_mutex);
      if (input_closed) return fail("WhatsApp sidecar input closed");
      if (queued_bytes + line.size() > max_queued_input) {
        overflowing = true;
      } else {
        queued_bytes += line.size();
        queued.push_back(std::move(line));
      }
    }
    if (overflowing) {
      end_unread("more than " + std::to_string(max_queued_input) + " bytes waiting");
      return fail("WhatsApp sidecar stopped reading its input");
    }
    input_ready.set();
    return {};
  }

  static Task<Status> write_all(asio::posix::stream_descriptor& input, const std::string& line) {
    auto [ec, n] = co_await asio::async_write(input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }

  static Task<std::variant<Status, Status>> write_or_give_up(std::shared_ptr<Impl> self,
                                                             asio::posix::stream_descriptor& input,
                                                             const std::string& line) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (with_timeout(write_all(input, line), self->input_stall) || self->give_up.wait());
  }

  static Task<void> write_input(std::shared_ptr<Impl> self, int fd) {
    asio::posix::stream_descriptor input(self->executor, fd);
    for (;;) {
      std::optional<std::string> line;
      {
        std::lock_guard lock(self->input_mutex);
        if (self->input_closed) break;
        if (!self->queued.empty()) {
          line = std::move(self->queued.front());
          self->queued.pop_front();
        }
      }
      if (!line) {
        if (Status woken = co_await self->input_ready.wait(); !woken) break;
        continue;
      }
      // The race runs on a strand of its own: on the bare pool a branch could end on another thread while
      // `||` is still starting the other.
      auto raced = co_await on_own_strand_when_bare(write_or_give_up(self, input, *line));
      {
        std::lock_guard lock(self->input_mutex);
        self->queued_bytes -= std::min(self->queued_bytes, line->size());
      }
      if (raced.index() == 1) break;
      const Status& written = std::get<0>(raced);
      if (!written) {
        if (written.error().code() == "timeout") {
          self->end_unread("a line waited " + std::to_string(self->input_stall.count()) + " ms");
        }
        break;
      }
    }
    self->close_input();
    boost::system::error_code ignored;
    input.close(ignored);
    bool ending = false;
    {
      std::lock_guard lock(self->input_mutex);
      self->writer_running = false;
      ending = self->ending;
    }
    if (ending) self->kill_process();
  }

  void close_all(const std::string& reason) {
    close_input();
    std::map<int64_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mutex);
      closed = true;
      waiting.swap(pending);
    }
    for (auto& [id, entry] : waiting) {
      entry->reply = fail(reason);
      entry->done.set();
    }
    ended_flag = true;
    ended.set();
    if (handlers.on_end) handlers.on_end();
  }

  void handle_line(std::string_view line, const std::shared_ptr<Impl>& self) {
    SidecarLine read = read_sidecar_line(line);
    switch (read.kind) {
      case SidecarLine::Kind::ignored:
        return;
      case SidecarLine::Kind::event:
        if (handlers.on_event) handlers.on_event(read.message);
        return;
      case SidecarLine::Kind::auth:
        spawn(executor, serve_auth(self, std::move(read.message)), "whatsapp auth state");
        return;
      case SidecarLine::Kind::reply:
        break;
    }
    std::shared_ptr<Pending> entry;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(read.id);
      if (it == pending.end()) return;
      entry = it->second;
      pending.erase(it);
    }
    entry->reply = std::move(read.message);
    entry->done.set();
  }

  static Task<void> serve_auth(std::shared_ptr<Impl> self, nlohmann::json request) {
    nlohmann::json reply = {{"ok", false}, {"error", "auth state unavailable"}};
    if (self->handlers.on_auth) {
      try {
        reply = co_await self->handlers.on_auth(request);
      } catch (...) {
        reply = {{"ok", false}, {"error", "auth state failed"}};
      }
    }
    // The sidecar matches the answer by its request number as it wrote it (a number of another type must
    // not throw here and leave the sidecar waiting for an answer that never comes).
    const auto req = request.find("req");
    reply["auth_reply"] = req != request.end() ? *req : nlohmann::json(0);
    (void)self->write_line(reply);  // a sidecar that ended has no use for the answer
  }

  // The sidecar's diagnostics, line by line.
  static Task<void> read_diagnostics(std::shared_ptr<Impl> self, int fd) {
    asio::posix::stream_descriptor errors(self->executor, fd);
    std::string pending_text;
    std::vector<char> buffer(8192);
    for (;;) {
      auto [ec, n] = co_await errors.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      pending_text.append(buffer.data(), n);
      for (std::size_t nl; (nl = pending_text.find('\n')) != std::string::npos; pending_text.erase(0, nl + 1)) {
        self->diagnostic(lossy_utf8(std::string_view(pending_text).substr(0, nl)));
      }
      if (pending_text.size() > 65536) pending_text.clear();
    }
  }

  static Task<void> read_lines(std::shared_ptr<Impl> self, int fd) {
    asio::posix::stream_descriptor output(self->executor, fd);
    std::string pending_text;
    std::vector<char> buffer(65536);
    std::string reason = "WhatsApp sidecar ended";
    const auto take = [&](std::string_view line) {
      if (is_valid_utf8(line)) self->handle_line(line, self);
    };
    for (;;) {
      auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!split_sidecar_lines(pending_text, std::string_view(buffer.data(), n), self->max_line, take)) {
        reason = "WhatsApp sidecar wrote a line too long";
        self->end_process();
        break;
      }
    }
    self->close_all(reason);
  }
};

std::vector<std::string> default_whatsapp_sidecar_command() {
  if (const char* named = std::getenv("TAVRIN_WHATSAPP_SIDECAR"); named && *named) return {named};
  return {"node", TAVRIN_WHATSAPP_SIDECAR_SCRIPT};
}

std::optional<std::string> whatsapp_sidecar_missing(const std::vector<std::string>& command) {
  // The built-in sidecar runs on node with the packages npm put beside it; without them node only says
  // "Cannot find module" on its error stream and ends, which would read as a bare "WhatsApp sidecar ended".
  if (command.size() != 2 || command[1] != TAVRIN_WHATSAPP_SIDECAR_SCRIPT) return std::nullopt;
  // Without node the start would fail with a bare "node: No such file or directory".
  if (!platform::find_program(command[0])) {
    return "The WhatsApp sidecar runs on Node.js, and no " + command[0] +
           " is on PATH: install Node.js (Debian's nodejs; scripts/setup does), then start WhatsApp again.";
  }
  const std::filesystem::path packages = std::filesystem::path(command[1]).parent_path() / "node_modules";
  std::error_code ec;
  if (std::filesystem::is_directory(packages, ec)) return std::nullopt;
  return "The WhatsApp sidecar's packages are missing (" + packages.string() +
         " does not exist): run scripts/setup, which installs them, then start WhatsApp again.";
}

WhatsAppSidecar::~WhatsAppSidecar() { kill(); }

Result<std::shared_ptr<WhatsAppSidecar>> WhatsAppSidecar::start(Executor executor, WhatsAppSidecarOptions options,
                                                                WhatsAppSidecarHandlers handlers) {
  auto command = options.command.empty() ? default_whatsapp_sidecar_command() : options.command;
  if (std::optional<std::string> missing = whatsapp_sidecar_missing(command)) return fail(std::move(*missing));
  platform::ProcessOptions process;
  process.program = command.front();
  process.args.assign(command.begin() + 1, command.end());
  auto env = std::map<std::string, std::string>();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq != std::string_view::npos) env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (auto& [key, value] : options.env) env[key] = value;
  process.env = std::move(env);
  process.stdin_mode = platform::Stdio::pipe;
  process.stdout_mode = platform::Stdio::pipe;
  process.stderr_mode = platform::Stdio::pipe;
  process.no_new_privileges = true;
  TAVRIN_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(process), "start the WhatsApp sidecar");

  auto impl = std::make_shared<Impl>();
  impl->executor = executor;
  impl->handlers = std::move(handlers);
  impl->max_queued_input = options.max_queued_input;
  impl->input_stall = options.input_stall;
  impl->max_line = options.max_line;
  const int input = child.stdin_pipe().release();
  const int output = child.stdout_pipe().release();
  const int errors = child.stderr_pipe().release();
  impl->child.emplace(std::move(child));
  spawn(executor, Impl::write_input(impl, input), "whatsapp sidecar writer");
  spawn(executor, Impl::read_lines(impl, output), "whatsapp sidecar reader");
  spawn(executor, Impl::read_diagnostics(impl, errors), "whatsapp sidecar diagnostics");
  return std::make_shared<WhatsAppSidecar>(std::move(impl));
}

Task<Result<nlohmann::json>> WhatsAppSidecar::request(nlohmann::json request, std::chrono::steady_clock::duration limit) {
  auto entry = std::make_shared<Impl::Pending>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return fail("WhatsApp sidecar ended");
    const int64_t id = ++impl_->next_id;
    request["id"] = id;
    impl_->pending.emplace(id, entry);
  }
  if (Status written = impl_->write_line(request); !written) {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.erase(request["id"].get<int64_t>());
    co_return fail(written.error());
  }
  auto wait = entry->done.wait();
  Status waited = co_await with_timeout(std::move(wait), limit);
  if (!waited) {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.erase(request["id"].get<int64_t>());
    co_return fail(waited.error());
  }
  co_return std::move(*entry->reply);
}

Task<void> WhatsAppSidecar::ended() {
  while (!impl_->ended_flag) {
    auto wait = impl_->ended.wait();
    (void)co_await std::move(wait);
  }
  impl_->ended.set();  // the next waiter returns at once too
}

bool WhatsAppSidecar::running() const { return !impl_->ended_flag; }

bool WhatsAppSidecar::reachable() const {
  if (impl_->ended_flag) return false;
  std::lock_guard lock(impl_->input_mutex);
  return !impl_->input_closed;
}

bool WhatsAppSidecar::stopped_reading() const { return impl_->unread; }

void WhatsAppSidecar::kill() {
  if (impl_) impl_->end_process();
}

}  // namespace tavrin::channels::inbound
