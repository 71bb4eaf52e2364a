// The agent runtime's JSON-RPC reader: what the runtime writes on its standard output, one JSON object
// per line, read by the program's own client from a pipe. Replies meet the request they answer, events
// reach the thread they name (or the unrouted stream) as whole JSON-RPC messages, and the reader ends
// with the input, the pending request answered or closed.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/unique_fd.hpp"

namespace codex = tavrin::codex;

namespace {

// The program's limits, the line cap made small so the fuzzer reaches it through the same check.
codex::AppServerClientOptions options() {
  codex::AppServerClientOptions limits;
  limits.max_line_bytes = 2048;
  return limits;
}

void drain(codex::AppServerEventReceiver& events, std::size_t bound) {
  std::size_t count = 0;
  while (auto event = events.try_next()) {
    FUZZ_CHECK(++count <= bound);
    if (event->is_request()) FUZZ_CHECK(event->id().is_number() || event->id().is_string());
    (void)event->thread_id();
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(codex_rpc) {
  int output[2];
  FUZZ_CHECK(::pipe2(output, O_CLOEXEC) == 0);
  ::fcntl(output[1], F_SETPIPE_SZ, 1 << 20);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(output[1], data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  ::close(output[1]);
  tavrin::platform::UniqueFd runtime_stdin(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  FUZZ_CHECK(runtime_stdin.get() >= 0);

  auto started = codex::start_app_server_client(tavrin::Runtime::global().executor(),
                                                tavrin::platform::UniqueFd(output[0]), std::move(runtime_stdin),
                                                "fuzz", options());
  auto thread_events = codex::subscribe_thread_events(*started.client, "t1");
  auto unrouted = codex::subscribe_unrouted_events(*started.client);
  auto reply = tavrin::run_current_thread(codex::app_server_request(*started.client, "thread/read", nullptr));
  if (reply) (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  started.reader.join_blocking();
  // Every line is at least 2 bytes ("{}"), so no more events than that came.
  drain(thread_events, size / 2 + 1);
  drain(unrouted, size / 2 + 1);
  codex::close_app_server_client(*started.client, "fuzz input over");
  return 0;
}
