// The sidecar's pipes: lines to it queued and written without blocking a runtime thread, a sidecar that
// stops reading ended (by the bytes waiting for it, or by a line that waits too long), and its output cut
// into lines and sorted.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/inbound/whatsapp_sidecar.hpp"
#include "core/runtime.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels::inbound {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers {"op":"echo"} with the length of its text; after {"op":"deaf"} it reads nothing more.
constexpr const char* kEchoSidecar = R"(
const rl = require('node:readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.op === 'deaf') { process.stdout.write(JSON.stringify({ id: m.id, ok: true }) + '\n'); rl.close(); process.stdin.pause(); return; }
  process.stdout.write(JSON.stringify({ id: m.id, ok: true, length: (m.text || '').length }) + '\n');
});
rl.on('close', () => setInterval(() => {}, 1000));
)";

class SidecarRig {
 public:
  explicit SidecarRig(WhatsAppSidecarOptions options = {}) {
    runtime_.start(2);
    options.command = {"node", "-e", kEchoSidecar};
    WhatsAppSidecarHandlers handlers;
    handlers.on_diagnostic = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    auto started = WhatsAppSidecar::start(runtime_.executor(), std::move(options), std::move(handlers));
    EXPECT_TRUE(started) << started.error().what();
    if (started) sidecar = *started;
  }
  ~SidecarRig() {
    if (sidecar) sidecar->kill();
    if (sidecar) (void)run_current_thread(with_timeout(sidecar->ended(), 60s));
    sidecar.reset();
    runtime_.stop();
  }
  Result<json> ask(json request, std::chrono::steady_clock::duration limit = 60s) {
    return run_current_thread(sidecar->request(std::move(request), limit));
  }
  bool said(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<WhatsAppSidecar> sidecar;

 private:
  Runtime runtime_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // mutex_
};

TEST(WhatsAppSidecarPipes, LinesLongerThanThePipeGoThroughWhole) {
  SidecarRig rig;
  ASSERT_TRUE(rig.sidecar);
  const std::string text(3u << 20, 'w');  // far past a pipe's 64 KiB
  auto reply = rig.ask({{"op", "echo"}, {"text", text}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ((*reply)["length"], text.size());
  EXPECT_FALSE(rig.sidecar->stopped_reading());
}

TEST(WhatsAppSidecarPipes, ASidecarThatStopsReadingIsEndedNotWaitedOn) {
  struct Case {
    const char* name;
    std::size_t max_queued;
    std::chrono::milliseconds stall;
    std::size_t line_bytes;
    int lines;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"bytes waiting past the cap", 1u << 20, 600s, 256u << 10, 64, "bytes waiting"},
      {"one line waiting too long", 64u << 20, 100ms, 1u << 20, 1, "ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhatsAppSidecarOptions options;
    options.max_queued_input = c.max_queued;
    options.input_stall = c.stall;
    SidecarRig rig(std::move(options));
    ASSERT_TRUE(rig.sidecar);
    ASSERT_TRUE(rig.ask({{"op", "deaf"}}));
    // Each request is queued and given up on at once; none holds the calling thread on the full pipe.
    bool refused = false;
    for (int i = 0; i < c.lines && !refused; ++i) {
      auto reply = rig.ask({{"op", "echo"}, {"text", std::string(c.line_bytes, 'x')}}, 1ms);
      ASSERT_FALSE(reply);
      refused = reply.error().code() != "timeout";
      if (!refused && rig.sidecar->stopped_reading()) break;
    }
    ASSERT_TRUE(run_current_thread(with_timeout(rig.sidecar->ended(), 60s)));
    EXPECT_TRUE(rig.sidecar->stopped_reading());
    EXPECT_FALSE(rig.sidecar->running());
    EXPECT_TRUE(rig.said(std::string("WhatsApp sidecar stopped reading its input")));
    EXPECT_TRUE(rig.said(c.diagnostic));
    auto after = rig.ask({{"op", "echo"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().what(), "WhatsApp sidecar ended");
  }
}

// A machine without Node.js is told so, and what installs it, before any start is tried.
TEST(WhatsAppSidecarMissing, NoNodeOnPathIsNamedWithWhatInstallsIt) {
  test::TempDir empty;
  test::ScopedEnv named("TAVRIN_WHATSAPP_SIDECAR", std::nullopt);
  test::ScopedEnv path("PATH", empty.path().string());
  const std::optional<std::string> missing = whatsapp_sidecar_missing(default_whatsapp_sidecar_command());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            "The WhatsApp sidecar runs on Node.js, and no node is on PATH: install Node.js (Debian's nodejs; "
            "scripts/setup does), then start WhatsApp again.");
}

// A send that failed is refused (link again) only for the client's not-logged-in error; a connection
// that closed mid-send may have delivered the message, so it must reach the program as uncertain.
TEST(WhatsAppSidecarFailures, OnlyANotLoggedInClientAsksForRelinking) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto node = test::find_on_path("node");
  ASSERT_TRUE(node);
  const std::string module = std::string(root) + "/src/channels/inbound/whatsapp_sidecar/failures.mjs";
  const std::string script = "import { failureKind } from " + json(module).dump() +
                             "; const texts = JSON.parse(process.argv[1]);"
                             " process.stdout.write(JSON.stringify(texts.map(failureKind)));";
  const json texts = {"client is not logged in", "Connection Closed", "Timed Out", "socket hang up"};
  test::ProgramRun run = test::run_program(*node, {"--input-type=module", "-e", script, texts.dump()});
  ASSERT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(json::parse(run.out), (json{"not_logged_in", "other", "other", "other"}));
}

TEST(WhatsAppSidecarLines, SplitAcrossReadsAndCapped) {
  std::string pending;
  std::vector<std::string> lines;
  const auto take = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_TRUE(split_sidecar_lines(pending, "{\"a\":1}\n{\"b\"", 8, take));
  EXPECT_TRUE(split_sidecar_lines(pending, ":2}\n\n", 8, take));
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", ""}));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(split_sidecar_lines(pending, "12345678", 8, take));  // a line of exactly the cap may still end
  EXPECT_FALSE(split_sidecar_lines(pending, "9", 8, take));
  pending.clear();
  EXPECT_FALSE(split_sidecar_lines(pending, "123456789\n", 8, take));
}

TEST(WhatsAppSidecarLines, SortedByWhatTheyHold) {
  using Kind = SidecarLine::Kind;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string line;
    Kind kind;
    std::int64_t id;
  } cases[] = {
      {R"({"event":"qr","qr":"x"})", Kind::event, 0},
      {R"({"auth":"get","req":3})", Kind::auth, 0},
      {R"({"id":7,"ok":true})", Kind::reply, 7},
      {R"({"id":"7","ok":true})", Kind::ignored, 0},
      {R"({"id":7.5})", Kind::ignored, 0},
      {R"([1,2])", Kind::ignored, 0},
      {R"({"id":1)", Kind::ignored, 0},
      {"{\"event\":" + deep + "}", Kind::ignored, 0},  // refused as too deep, never walked
  };
  for (const auto& c : cases) {
    const SidecarLine read = read_sidecar_line(c.line);
    EXPECT_EQ(read.kind, c.kind) << c.line.substr(0, 40);
    EXPECT_EQ(read.id, c.id) << c.line.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavrin::channels::inbound
