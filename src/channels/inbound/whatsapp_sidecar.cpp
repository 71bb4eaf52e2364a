#include "channels/inbound/whatsapp_sidecar.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace tavrin::channels::inbound {

namespace asio = boost::asio;

struct WhatsAppSidecar::Impl {
  Executor executor;
  WhatsAppSidecarHandlers handlers;
  std::optional<platform::ChildProcess> child;
  int input = -1;  // owned by `input_fd`
  platform::UniqueFd input_fd;
  std::mutex write_mutex;  // serialises whole lines on the input pipe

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

  Status write_line(const nlohmann::json& message) {
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(input_fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("WhatsApp sidecar input closed");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void close_all(const std::string& reason) {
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
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) return;
    if (message.contains("event")) {
      if (handlers.on_event) handlers.on_event(message);
      return;
    }
    if (message.contains("auth")) {
      spawn(executor, serve_auth(self, std::move(message)), "whatsapp auth state");
      return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    std::shared_ptr<Pending> entry;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id->get<int64_t>());
      if (it == pending.end()) return;
      entry = it->second;
      pending.erase(it);
    }
    entry->reply = std::move(message);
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
    reply["auth_reply"] = request.value("req", 0);
    (void)self->write_line(reply);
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
        std::string line = lossy_utf8(std::string_view(pending_text).substr(0, nl));
        if (self->handlers.on_diagnostic) {
          self->handlers.on_diagnostic(line);
        } else {
          print_stderr_line(line);
        }
      }
      if (pending_text.size() > 65536) pending_text.clear();
    }
  }

  static Task<void> read_lines(std::shared_ptr<Impl> self, int fd) {
    asio::posix::stream_descriptor output(self->executor, fd);
    std::string pending_text;
    std::vector<char> buffer(65536);
    std::string reason = "WhatsApp sidecar ended";
    for (;;) {
      auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      pending_text.append(buffer.data(), n);
      std::size_t start = 0;
      for (;;) {
        const auto newline = pending_text.find('\n', start);
        if (newline == std::string::npos) break;
        std::string_view line(pending_text.data() + start, newline - start);
        if (is_valid_utf8(line)) self->handle_line(line, self);
        start = newline + 1;
      }
      pending_text.erase(0, start);
      if (pending_text.size() > (64u << 20)) {
        reason = "WhatsApp sidecar wrote a line too long";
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

WhatsAppSidecar::~WhatsAppSidecar() { kill(); }

Result<std::shared_ptr<WhatsAppSidecar>> WhatsAppSidecar::start(Executor executor, WhatsAppSidecarOptions options,
                                                                WhatsAppSidecarHandlers handlers) {
  auto command = options.command.empty() ? default_whatsapp_sidecar_command() : options.command;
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
  impl->input_fd = std::move(child.stdin_pipe());
  const int output = child.stdout_pipe().release();
  const int errors = child.stderr_pipe().release();
  impl->child.emplace(std::move(child));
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
  if (Status written = impl_->write_line(request); !written) co_return fail(written.error());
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

void WhatsAppSidecar::kill() {
  if (impl_ && impl_->child) (void)impl_->child->kill_group(9);
}

}  // namespace tavrin::channels::inbound
