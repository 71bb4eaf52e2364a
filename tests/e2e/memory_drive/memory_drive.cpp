// A drive of the memory vault from outside. The built Tavrin runs under private HOME and XDG folders with a
// saved account; page writes go to it over tavrin-bridge while another program (this one, started again as
// the outside writer) saves pages into the vault folder and files into a folder that sources.yaml watches;
// the program is killed (SIGKILL) at random moments, start-up included, and started again. At the end the
// writer stops, the program is started once more, and every acknowledged write and outside save must be on
// disk whole and indexed, no page-write temporary left, the raw log readable to its end and the memory
// files owner-only. Prints its figures; exits 0 when nothing was lost.
//
//   scripts/build tavrin_memory_drive && build/bin/tavrin_memory_drive [--kills 40] [--seed N] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tavrin::Result;
using tavrin::Status;
namespace e2e = tavrin::e2e;
namespace test = tavrin::test;

constexpr const char* kAccount = "u1";
constexpr int kOutsidePages = 30;
constexpr int kBridgePagesPerWriter = 12;
constexpr int kBridgeWriters = 2;
constexpr int kLastBatchWrites = 40;
// Half an event line, as a write cut short leaves it at the end of a raw log file.
constexpr std::string_view kCutLine = R"({"ts":"2025-06-01T00:00:00Z","source":"drop","kind":"fi)";

// ---- the outside writer ----

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(5);
    done += static_cast<std::size_t>(n);
  }
}

std::string outside_text(int page, int version) {
  // A quoted title: the program's standard form writes it unquoted, so each save is also rewritten.
  return "---\ntitle: 'O" + std::to_string(page) + " v" + std::to_string(version) + "'\n---\nOutside save " +
         std::to_string(page) + " version " + std::to_string(version) + ".\n";
}

// The version an outside page's text names; 0 for none.
int outside_version(const std::string& text) {
  static const std::regex version(R"(version ([0-9]+)\.)");
  std::smatch m;
  return std::regex_search(text, m, version) ? std::stoi(m[1]) : 0;
}

// Saves pages the ways editors do (three in four to a swap file renamed over the page, the rest rewritten
// in place), one file into the watched folder per save, and a line "<page> <version>" in `log` once a save
// is complete. Before each save it looks at what the page holds: an older version than its own last save
// means that save was overwritten, and a line "lost <page> <version> <found>" goes to `log`. Ends between
// saves on SIGTERM.
int outside_writer(const fs::path& vault, const fs::path& drop, const fs::path& log) {
  // SIGTERM stays pending until the writer looks for it between saves.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  auto asked_to_stop = [] {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
  };
  fs::create_directories(vault / "outside");
  fs::create_directories(drop);
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::vector<int> versions(kOutsidePages, 0);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return 3;
  for (std::uint64_t save = 0; !asked_to_stop(); ++save) {
    const int page = static_cast<int>(random() % kOutsidePages);
    const int version = ++versions[static_cast<std::size_t>(page)];
    const std::string text = outside_text(page, version);
    const fs::path file = vault / "outside" / ("o" + std::to_string(page) + ".md");
    if (version > 1) {
      const int found = outside_version(tavrin::read_file(file).value_or(""));
      if (found < version - 1) {
        write_all(log_fd, "lost " + std::to_string(page) + " " + std::to_string(version - 1) + " " +
                              std::to_string(found) + "\n");
      }
    }
    const bool in_place = random() % 4 == 0;
    const fs::path target = in_place ? file : vault / "outside" / (".o" + std::to_string(page) + ".md.swp");
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    write_all(fd, text);
    ::fsync(fd);
    ::close(fd);
    if (!in_place && ::rename(target.c_str(), file.c_str()) != 0) return 6;
    std::ofstream(drop / ("d" + std::to_string(save % 50) + ".txt")) << save << "\n";
    write_all(log_fd, std::to_string(page) + " " + std::to_string(version) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
  }
  return 0;
}

// ---- the drive ----

// The "result" of a bridge answer, an empty object when the call failed.
json result_of(const json& answer) {
  auto it = answer.find("result");
  return it != answer.end() && it->is_object() ? *it : json::object();
}

struct Options {
  int kills = 40;
  unsigned seed = 0;
  bool keep = false;
};

struct BridgePage {
  int attempted = 0;  // the last version asked for
  int acked = 0;      // the last version the program answered ok for
};

class Drive {
 public:
  explicit Drive(Options options) : options_(options), random_(options.seed) {}

  int run();

 private:
  fs::path vault() const { return root_ / "data" / "Tavrin" / "profiles" / kAccount / "memory" / "default"; }
  json bridge(const std::vector<std::string>& args) { return e2e::bridge_answer(root_, args); }

  bool prepare();
  void bridge_writer(int writer, const std::atomic<bool>& running);
  void run_round(int round);
  void inject_cut_log_line();
  std::map<std::string, std::string> indexed_titles();
  std::map<std::string, std::string> expected_titles();
  void check(std::vector<std::string>& problems);
  void check_raw_log(std::vector<std::string>& problems);
  void check_modes(std::vector<std::string>& problems);
  std::map<int, int> outside_saves();
  std::vector<std::string> overwritten_saves();
  std::vector<fs::path> temporaries();
  void count_removed_temporaries(const fs::path& err);

  Options options_;
  std::mt19937 random_;
  std::mutex mutex_;
  std::map<std::string, BridgePage> bridge_pages_;  // guarded by mutex_
  int writes_acked_ = 0;                             // guarded by mutex_
  int writes_failed_ = 0;                            // guarded by mutex_
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::optional<tavrin::platform::ChildProcess> writer_;
  int cut_lines_ = 0;
  int kills_during_start_ = 0;
  int kills_before_scan_ = 0;
  std::size_t temporaries_after_kills_ = 0;
  std::size_t temporaries_removed_ = 0;
};

bool Drive::prepare() {
  auto root = e2e::make_private_root("memory-drive");
  if (!root) {
    std::cerr << root.error().what() << "\n";
    return false;
  }
  root_ = *root;
  std::ofstream(root_ / "data" / "Tavrin" / "current-user.json") << R"({"user_id":")" << kAccount << R"("})";
  const std::map<std::string, std::string> folders{{"HOME", (root_ / "home").string()},
                                                   {"XDG_DATA_HOME", (root_ / "data").string()},
                                                   {"XDG_CONFIG_HOME", (root_ / "config").string()}};
  if (Status saved = test::store_signed_in_session(folders, kAccount); !saved) {
    std::cerr << "save the account: " << saved.error().what() << "\n";
    return false;
  }
  env_ = e2e::desktop_environment(root_, std::nullopt);
  // The vault is made here with the usual umask, as an older build left it; the program closes it up.
  fs::create_directories(vault());
  std::ofstream(vault() / "sources.yaml") << "sources:\n  - id: drop\n    kind: folder\n    trigger: watch\n    path: "
                                          << (root_ / "drop").string() << "\n";
  auto self = tavrin::platform::current_executable();
  if (!self) return false;
  tavrin::platform::ProcessOptions writer{.program = *self,
                                          .args = {"--outside-writer", vault().string(), (root_ / "drop").string(),
                                                   (root_ / "outside-saves.log").string()}};
  auto started = tavrin::platform::spawn_process(writer);
  if (!started) {
    std::cerr << "start the outside writer: " << started.error().what() << "\n";
    return false;
  }
  writer_.emplace(std::move(*started));
  return true;
}

void Drive::bridge_writer(int writer, const std::atomic<bool>& running) {
  std::mt19937 random(options_.seed * 31 + static_cast<unsigned>(writer) + 1);
  while (running) {
    const std::string slug =
        "bridge/w" + std::to_string(writer) + "p" + std::to_string(random() % kBridgePagesPerWriter);
    int version = 0;
    {
      std::lock_guard lock(mutex_);
      version = ++bridge_pages_[slug].attempted;
    }
    const std::string title = slug + " v" + std::to_string(version);
    json args{{"payload",
               {{"vault", "default"},
                {"slug", slug},
                {"frontmatter", {{"title", title}}},
                {"body", "Bridge write " + slug + " version " + std::to_string(version) + "."}}}};
    json answer = bridge({"memory_write_page", args.dump()});
    const bool acked = answer.value("ok", false);
    {
      std::lock_guard lock(mutex_);
      if (acked) bridge_pages_[slug].acked = version;
      ++(acked ? writes_acked_ : writes_failed_);
    }
    // Nothing to talk to yet (or any more): no need to spin.
    if (!acked && answer.contains("out")) std::this_thread::sleep_for(20ms);
  }
}

void Drive::run_round(int round) {
  const fs::path err = root_ / ("desktop-" + std::to_string(round % 4) + ".err");
  auto child = test::spawn_logging_to({.program = test::built_program("Tavrin"), .env = env_}, err);
  if (!child) {
    std::cerr << "start: " << child.error().what() << "\n";
    return;
  }
  std::atomic<bool> running{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < kBridgeWriters; ++w) writers.emplace_back([this, w, &running] { bridge_writer(w, running); });
  // One round in three ends early in start-up (during the scan, before the bridge), the others anywhere
  // up to well into the program's work.
  const auto life = std::chrono::milliseconds(round % 3 == 0 ? random_() % 600 : 200 + random_() % 6000);
  const auto until = std::chrono::steady_clock::now() + life;
  bool up = false;
  while (std::chrono::steady_clock::now() < until) {
    if (!up) up = bridge({"codex_approval_modes"}).value("ok", false);
    std::this_thread::sleep_for(50ms);
  }
  if (!up) ++kills_during_start_;
  (void)child->kill_group(SIGKILL);
  (void)child->wait();
  running = false;
  for (std::thread& t : writers) t.join();
  temporaries_after_kills_ += temporaries().size();
  if (tavrin::read_file(err).value_or("").find("memory::scan_vault indexed") == std::string::npos) ++kills_before_scan_;
  count_removed_temporaries(err);
}

void Drive::count_removed_temporaries(const fs::path& err) {
  const std::string said = tavrin::read_file(err).value_or("");
  const std::regex removed(R"(memory::scan_vault removed ([0-9]+) unfinished)");
  for (std::sregex_iterator it(said.begin(), said.end(), removed), end; it != end; ++it) {
    temporaries_removed_ += std::stoul((*it)[1]);
  }
}

std::vector<fs::path> Drive::temporaries() {
  const std::regex temporary(R"(^\..+\.md\.tmp-[0-9a-f]{16}$)");
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(vault(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), temporary)) found.push_back(it->path());
  }
  return found;
}

// While the program is down: half a line at the end of today's raw log, as a write cut short leaves it.
void Drive::inject_cut_log_line() {
  const fs::path logs = vault() / "raw" / "logs";
  std::error_code ec;
  if (!fs::is_directory(logs, ec)) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  std::ofstream(logs / (std::string(day) + ".jsonl"), std::ios::app | std::ios::binary) << kCutLine;
  ++cut_lines_;
}

std::map<std::string, std::string> Drive::indexed_titles() {
  std::map<std::string, std::string> titles;
  json graph = bridge({"memory_graph", json{{"vault", "default"}}.dump()});
  for (const json& node : result_of(graph).value("nodes", json::array())) {
    titles[node.value("id", "")] = node.value("title", "");
  }
  return titles;
}

std::map<int, int> Drive::outside_saves() {
  std::map<int, int> last;
  std::ifstream in(root_ / "outside-saves.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    int page = 0, version = 0;
    if (words >> page >> version) last[page] = version;
  }
  return last;
}

std::vector<std::string> Drive::overwritten_saves() {
  std::vector<std::string> lost;
  std::ifstream in(root_ / "outside-saves.log");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("lost ")) lost.push_back(line);
  }
  return lost;
}

// Each page's title as its last save gave it: the outside pages' completed saves, the bridge pages'
// acknowledged writes (a later write that got no answer may have landed too; check() allows for it).
std::map<std::string, std::string> Drive::expected_titles() {
  std::map<std::string, std::string> titles;
  for (auto [page, version] : outside_saves()) {
    titles["outside/o" + std::to_string(page)] = "O" + std::to_string(page) + " v" + std::to_string(version);
  }
  return titles;
}

void Drive::check(std::vector<std::string>& problems) {
  const std::map<std::string, std::string> indexed = indexed_titles();
  auto read_page = [&](const std::string& slug) {
    return bridge({"memory_read_page", json{{"vault", "default"}, {"slug", slug}}.dump()});
  };
  for (auto [page, version] : outside_saves()) {
    const std::string slug = "outside/o" + std::to_string(page);
    const std::string want = "O" + std::to_string(page) + " v" + std::to_string(version);
    const std::string on_disk = tavrin::read_file(vault() / (slug + ".md")).value_or("");
    if (on_disk.find("Outside save " + std::to_string(page) + " version " + std::to_string(version) + ".\n") ==
            std::string::npos ||
        on_disk.find(want) == std::string::npos) {
      problems.push_back("outside save lost on disk: " + slug + " " + want + " holds " + json(on_disk).dump());
    }
    json read = read_page(slug);
    if (result_of(read).value("title", "") != want) problems.push_back("read " + slug + ": " + read.dump());
    auto it = indexed.find(slug);
    if (it == indexed.end() || it->second != want) {
      problems.push_back("outside save not indexed: " + slug + " " + want + " indexed as " +
                         (it == indexed.end() ? std::string("nothing") : it->second));
    }
  }
  std::map<std::string, BridgePage> pages;
  {
    std::lock_guard lock(mutex_);
    pages = bridge_pages_;
  }
  const std::regex version_of(R"(v([0-9]+)$)");
  for (const auto& [slug, page] : pages) {
    json read = read_page(slug);
    const std::string title = result_of(read).value("title", "");
    std::smatch m;
    if (!std::regex_search(title, m, version_of)) {
      if (page.acked > 0) problems.push_back("acknowledged write lost: " + slug + ": " + read.dump());
      continue;
    }
    const int version = std::stoi(m[1]);
    if (version < page.acked || version > page.attempted) {
      problems.push_back("bridge page " + slug + " holds v" + std::to_string(version) + ", acknowledged v" +
                         std::to_string(page.acked));
    }
    const std::string body = result_of(read).value("body", "");
    const std::string written = "Bridge write " + slug + " version " + std::to_string(version) + ".";
    if (body != written && body != written + "\n") {
      problems.push_back("bridge page not whole: " + slug + ": " + read.dump());
    }
    auto it = indexed.find(slug);
    if (it == indexed.end() || it->second != title) problems.push_back("bridge page not indexed as on disk: " + slug);
  }
  for (const fs::path& left : temporaries()) problems.push_back("left: " + left.string());
  check_raw_log(problems);
  check_modes(problems);
}

void Drive::check_raw_log(std::vector<std::string>& problems) {
  std::size_t lines = 0, whole = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(vault() / "raw" / "logs")) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    const std::string text = tavrin::read_file(entry.path()).value_or("");
    if (!text.empty() && text.back() != '\n') problems.push_back("raw log ends inside a line: " + entry.path().string());
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      if (!json::parse(line, nullptr, false).is_discarded()) {
        ++whole;
      } else if (line != kCutLine) {
        problems.push_back("raw log line not whole: " + line.substr(0, 160));
      }
    }
  }
  // The reader's count of events, page by page from the newest.
  std::size_t read = 0;
  std::optional<std::string> before;
  for (;;) {
    json args{{"vault", "default"}, {"limit", 500}};
    if (before) args["before"] = *before;
    json page = bridge({"memory_list_logs", args.dump()});
    const json listed = result_of(page);
    read += listed.value("events", json::array()).size();
    if (!listed.contains("next_cursor") || !listed["next_cursor"].is_string()) break;
    before = listed["next_cursor"].get<std::string>();
  }
  std::cout << "raw log: " << files << " file(s), " << lines << " line(s), " << whole << " whole, " << read
            << " event(s) read back, " << cut_lines_ << " cut line(s) put in\n";
  if (read != whole) problems.push_back("raw log: " + std::to_string(whole) + " whole lines, " + std::to_string(read) + " read");
  if (lines - whole > static_cast<std::size_t>(cut_lines_)) {
    problems.push_back("raw log: " + std::to_string(lines - whole) + " unreadable lines");
  }
}

// Every folder and file of the memory root that the program made: owner-only. The outside writer's
// folder and its pages are its own business.
void Drive::check_modes(std::vector<std::string>& problems) {
  const fs::path memory = vault().parent_path();
  std::size_t checked = 0;
  for (auto it = fs::recursive_directory_iterator(memory); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == vault() / "outside") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    ++checked;
    if (mode != want) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "%04o", mode);
      problems.push_back(std::string("mode ") + shown + ": " + it->path().string());
    }
  }
  std::cout << "modes: " << checked << " entr(ies) checked\n";
}

int Drive::run() {
  if (!prepare()) return 2;
  std::cout << "root " << root_ << ", seed " << options_.seed << ", " << options_.kills << " kills\n";
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < options_.kills; ++round) {
    run_round(round);
    if (round % 8 == 7) inject_cut_log_line();
    std::cout << "." << std::flush;
  }
  std::cout << "\n";

  // A last run: started to the end, written to a little longer, then the outside writer stops.
  auto last = e2e::start_desktop_program(root_, env_, root_ / "desktop-last.err");
  if (!last) {
    std::cerr << last.error().what() << "\n";
    return 2;
  }
  std::optional<tavrin::platform::ChildProcess> desktop(std::move(*last));
  {
    std::atomic<bool> running{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < kBridgeWriters; ++w) writers.emplace_back([this, w, &running] { bridge_writer(w, running); });
    // A last batch of acknowledged writes (or failures), counted rather than timed.
    const int before = [this] {
      std::lock_guard lock(mutex_);
      return writes_acked_ + writes_failed_;
    }();
    (void)test::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return writes_acked_ + writes_failed_ >= before + kLastBatchWrites;
        },
        60s);
    running = false;
    for (std::thread& t : writers) t.join();
  }
  (void)writer_->kill(SIGTERM);
  const std::uint32_t writer_status = writer_->wait();
  // While it runs, without a restart: how long until the index has caught up with every outside save.
  const auto settle_from = std::chrono::steady_clock::now();
  std::map<std::string, std::string> expected = expected_titles();
  std::size_t behind = 0;
  const bool settled = test::eventually(
      [&] {
        auto indexed = indexed_titles();
        behind = 0;
        for (const auto& [slug, title] : expected) behind += indexed[slug] != title;
        return behind == 0;
      },
      60s);
  const auto settle_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - settle_from).count();
  e2e::quit_desktop_program(root_, desktop, 120s);

  // Started once more, as after a restart.
  auto again = e2e::start_desktop_program(root_, env_, root_ / "desktop-again.err");
  if (!again) {
    std::cerr << again.error().what() << "\n";
    return 2;
  }
  desktop.emplace(std::move(*again));
  std::vector<std::string> problems;
  check(problems);
  e2e::quit_desktop_program(root_, desktop, 120s);
  count_removed_temporaries(root_ / "desktop-last.err");
  count_removed_temporaries(root_ / "desktop-again.err");

  int outside = 0;
  for (auto [page, version] : outside_saves()) outside += version;
  std::cout << "kills: " << options_.kills << " (" << kills_before_scan_ << " before the start-up scan ended, "
            << kills_during_start_ << " before the bridge answered)\n"
            << "page-write temporaries: " << temporaries_after_kills_ << " found after the kills, "
            << temporaries_removed_ << " removed by start-ups, " << temporaries().size() << " left at the end\n"
            << "bridge writes: " << writes_acked_ << " acknowledged, " << writes_failed_ << " not, over "
            << bridge_pages_.size() << " pages\n"
            << "outside saves: " << outside << " over " << expected.size() << " pages (writer exit " << writer_status
            << "), " << overwritten_saves().size() << " found overwritten by an older text before the next save\n"
            << "index caught up without a restart: " << (settled ? "yes" : "no") << " after " << settle_ms << " ms ("
            << behind << " behind)\n"
            << "elapsed: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
  for (const std::string& lost : overwritten_saves()) problems.push_back("outside save overwritten by an older text: " + lost);
  for (const std::string& problem : problems) std::cout << "PROBLEM " << problem << "\n";
  std::cout << (problems.empty() ? "nothing lost\n" : std::to_string(problems.size()) + " problem(s)\n");
  if (!options_.keep) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  } else {
    std::cout << "kept " << root_ << "\n";
  }
  return problems.empty() && settled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--outside-writer") return outside_writer(argv[2], argv[3], argv[4]);
  Options options;
  options.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--kills" && i + 1 < argc) {
      options.kills = std::stoi(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      options.seed = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      std::cerr << "usage: tavrin_memory_drive [--kills N] [--seed N] [--keep]\n";
      return 2;
    }
  }
  return Drive(options).run();
}
