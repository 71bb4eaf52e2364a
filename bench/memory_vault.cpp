// A vault of 50,000 pages (a title, a few lines and three wiki links each, in 50 folders): the start-up
// scan that indexes every page into a fresh index, the scan again over the unchanged vault, and the page
// graph; beside each its baseline in the same run (reading every page file; the bare query of the link
// rows). Rows carry p50 and p99 in milliseconds; the closing lines give each row's time over its
// baseline. Apart, the parse of one page of 10,000, 100,000 and 800,000 distinct wiki links (each written
// twice, an 8 MiB page at the top): its time per link, and the per-link time at each size over the
// smallest's, which stays near 1 while the parse is linear. Last, the resident memory after three reads of
// the 8 MiB page as the interface gets them (parsed, answered, the answer written out as text), each on a
// thread of its own as the runtime's threads take commands: over the memory before them, once as the reads
// left it and once after the heap is trimmed, as the program trims after a large answer (with the program's
// heap settings; MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ compare others).
// Then a whole page written into an index of 5,000 pages: its rows in their one transaction, and the
// program's page write (file, rows, the file looked at again), each over stock SQLite writing the same rows
// in one transaction on a plain copy, at p50 and p99; and the program's page write over its floor, the
// peer's whole write (the same file text written, flushed and renamed with bare system calls, stock
// SQLite's rows, the file read back); and the two taking turns page by page within one row, so that both
// meet the same disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_folder.hpp"
#include "memory_bench_main.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/graph.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/scan.hpp"
#include "memory/vault/write.hpp"
#include "database/vault/page_rows.hpp"
#include "database/db.hpp"
#include "database/vault/migrations.hpp"
#include "percentiles.hpp"
#include "plain_peer.hpp"
#include "platform/heap_return.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kPages = 50'000;

const fs::path& vault_root() {
  static const fs::path root = [] {
    const fs::path made = bench_folder() / "vault";
    for (int p = 0; p < kPages; ++p) {
      const fs::path folder = made / ("folder" + std::to_string(p % 50));
      if (p < 50) fs::create_directories(folder);
      std::ofstream page(folder / ("page" + std::to_string(p) + ".md"));
      page << "# Page " << p << "\n\nNotes about the budget review and the falcon launch, day " << p % 365
           << ".\n\nSee [[page" << (p * 7 + 1) % kPages << "]], [[page" << (p * 13 + 5) % kPages << "]] and [[page"
           << (p + 1) % kPages << "]].\n";
    }
    return made;
  }();
  return root;
}

database::vault::Db open_index(const std::string& name) {
  // Inside the account's data folder, the only place the key files' private storage may be made.
  const fs::path folder = bench_folder() / "data" / "Tavrin" / "profiles" / "bench" / "memory" / name;
  fs::create_directories(folder);
  auto db = run_current_thread(database::vault::open_memory_database(folder / "memory.sqlite", {}));
  if (!db) throw std::runtime_error(db.error().what());
  return *db;
}

void report(benchmark::State& state, std::vector<double> millis) {
  const bench::Percentiles p = bench::percentiles(std::move(millis));
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
}

template <class F>
void timed(benchmark::State& state, F pass) {
  std::vector<double> millis;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    pass();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
  }
  report(state, std::move(millis));
}

void BM_ReadPageFiles(benchmark::State& state) {
  const fs::path& root = vault_root();
  timed(state, [&] {
    auto files = memory::vault::collect_page_files(root);
    if (!files) state.SkipWithError(files.error().what().c_str());
    std::size_t bytes = 0;
    for (const fs::path& file : files.value_or(std::vector<fs::path>{})) {
      std::ifstream in(file, std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), {}).size();
    }
    benchmark::DoNotOptimize(bytes);
  });
}

// Each pass indexes the whole vault into an index of its own.
void BM_ScanVault(benchmark::State& state) {
  const fs::path& root = vault_root();
  int pass = 0;
  timed(state, [&] {
    state.PauseTiming();
    database::vault::Db db = open_index("fresh" + std::to_string(pass++));
    state.ResumeTiming();
    auto scanned = run_current_thread(memory::vault::scan_vault(memory::new_vault_handle(db, root)));
    if (!scanned || *scanned != kPages) state.SkipWithError("the scan failed");
  });
}

// The scanned index every other row reads.
database::vault::Db& scanned_index() {
  static database::vault::Db* made = [] {
    auto* db = new database::vault::Db(open_index("scanned"));
    auto scanned = run_current_thread(memory::vault::scan_vault(memory::new_vault_handle(*db, vault_root())));
    if (!scanned) throw std::runtime_error(scanned.error().what());
    return db;
  }();
  return *made;
}

void BM_RescanUnchanged(benchmark::State& state) {
  database::vault::Db& db = scanned_index();
  timed(state, [&] {
    auto scanned = run_current_thread(memory::vault::scan_vault(memory::new_vault_handle(db, vault_root())));
    if (!scanned) state.SkipWithError(scanned.error().what().c_str());
  });
}

void BM_LinkRowsQuery(benchmark::State& state) {
  database::vault::Db& db = scanned_index();
  timed(state, [&] {
    auto rows = db.connection().call_blocking([](database::Connection& c) -> Result<std::size_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto all, c.prepare("SELECT src_page, dst_page, dst_slug FROM links "
                                                  "WHERE link_source = 'body'"));
      std::size_t count = 0;
      while (true) {
        TAVRIN_ASSIGN_OR_RETURN(bool row, all.step());
        if (!row) break;
        ++count;
      }
      return count;
    });
    if (!rows || *rows == 0) state.SkipWithError("no link rows");
  });
}

void BM_MemoryGraph(benchmark::State& state) {
  database::vault::Db& db = scanned_index();
  timed(state, [&] {
    auto graph = run_current_thread(memory::vault::memory_graph(db, "default"));
    if (!graph || (*graph)["nodes"].size() != kPages) state.SkipWithError("the graph failed");
    benchmark::DoNotOptimize(graph);
  });
}

std::string many_links_page(std::size_t links) {
  std::string text = "---\ntitle: Links\n---\n";
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < links; ++i) text += "[[n" + std::to_string(i) + "]]" + (i % 8 == 7 ? "\n" : " ");
  }
  return text;
}

void BM_ParsePageLinks(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  const std::string text = many_links_page(links);
  timed(state, [&] {
    memory::vault::VaultPage page = memory::vault::parse_vault_page("links", text);
    if (page.links.size() != links) state.SkipWithError("the links were not all read");
    benchmark::DoNotOptimize(page);
  });
  state.counters["ns_per_link"] = state.counters["p50_ms"] * 1e6 / static_cast<double>(links);
}

void BM_LargePageReadsRss(benchmark::State& state) {
  const std::string text = many_links_page(800'000);
  (void)tavrin::platform::trim_heap();
  const double idle = static_cast<double>(tavrin::platform::read_heap_reading().resident_anonymous);
  timed(state, [&] {
    std::thread reader([&] {
      memory::vault::VaultPage page = memory::vault::parse_vault_page("links", text);
      nlohmann::ordered_json answer = nlohmann::ordered_json::object();
      answer["slug"] = page.slug;
      answer["title"] = page.title;
      answer["body"] = database::vault::page_index_text(page.compiled_body, page.timeline_body);
      std::string reply = answer.dump();
      benchmark::DoNotOptimize(reply);
    });
    reader.join();
  });
  const double after = static_cast<double>(tavrin::platform::read_heap_reading().resident_anonymous);
  (void)tavrin::platform::trim_heap();
  const double trimmed = static_cast<double>(tavrin::platform::read_heap_reading().resident_anonymous);
  state.counters["idle_mb"] = idle / 1e6;
  state.counters["after_over_idle"] = after / idle;
  state.counters["trimmed_over_idle"] = trimmed / idle;
}

// A whole page written into an index that already holds kFilledPages pages: its row, three chunks, five
// links and two tags, in the one transaction the program writes a page in. Beside it the peer: stock SQLite
// writing the same rows on a plain file with the same tables, the same pages before it and the index's
// journal settings.
constexpr int kFilledPages = 5'000;

database::vault::PageIndexInput written_page(const std::string& slug, int n) {
  std::string body;
  for (int paragraph = 0; paragraph < 6; ++paragraph) {
    body += "Paragraph " + std::to_string(paragraph) + " of " + slug + ": notes about the budget review, the falcon "
            "launch and the quarterly plan, with the decisions taken and who follows up on each of them. " +
            std::string(400, static_cast<char>('a' + (n + paragraph) % 26)) + "\n\n";
  }
  database::vault::PageIndexInput input;
  input.slug = slug;
  input.title = "Title of " + slug;
  input.kind = "note";
  input.frontmatter = "null";
  input.compiled_body = body;
  input.index_text = database::vault::page_index_text(input.compiled_body, input.timeline_body);
  for (int link = 0; link < 5; ++link) {
    database::vault::WikiLink target;
    target.target = "filled" + std::to_string((n * 31 + link * 977) % kFilledPages);
    input.links.push_back(std::move(target));
  }
  input.tags = {"project", "tag" + std::to_string(n % 40)};
  return input;
}

void fill_index(database::DatabaseHandle& db) {
  for (int first = 0; first < kFilledPages; first += 500) {
    std::vector<database::vault::PageIndexInput> pages;
    for (int n = first; n < first + 500; ++n) pages.push_back(written_page("filled" + std::to_string(n), n));
    auto filled = db.call_blocking([&](database::Connection& c) { return database::vault::index_pages_rows(c, pages); });
    if (!filled) throw std::runtime_error(filled.error().what());
  }
}

database::vault::Db& filled_db() {
  static database::vault::Db* made = [] {
    auto* db = new database::vault::Db(open_index("filled"));
    database::DatabaseHandle connection = db->connection();
    fill_index(connection);
    return db;
  }();
  return *made;
}

database::DatabaseHandle& filled_index() {
  static database::DatabaseHandle connection = filled_db().connection();
  return connection;
}

database::DatabaseHandle& filled_peer() {
  static database::DatabaseHandle peer = [] {
    database::DatabaseHandle made =
        open_plain_peer(filled_index(), bench_folder() / "peer.sqlite", [](database::Connection&) { return Status{}; });
    fill_index(made);
    return made;
  }();
  return peer;
}

void write_pages(benchmark::State& state, database::DatabaseHandle& db) {
  std::vector<double> millis;
  int n = 0;
  for (auto _ : state) {
    const database::vault::PageIndexInput page = written_page("written" + std::to_string(n), n);
    ++n;
    const auto begun = std::chrono::steady_clock::now();
    auto written = db.call_blocking([&](database::Connection& c) { return database::vault::index_page_rows(c, page); });
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    if (!written) {
      state.SkipWithError(written.error().what().c_str());
      break;
    }
  }
  report(state, std::move(millis));
}

void BM_PageWriteIntoFilledIndex(benchmark::State& state) { write_pages(state, filled_index()); }

// The same page as the program's page write takes it: parsed, written to its file, indexed, and the file
// looked at again.
// The file text of the n-th written page: its front matter, body and links.
std::string page_text(const database::vault::PageIndexInput& rows, int n) {
  std::string text = "---\ntitle: " + rows.title + "\ntags: [project, tag" + std::to_string(n % 40) + "]\n---\n" +
                     rows.compiled_body;
  for (const auto& link : rows.links) text += "[[" + link.target + "]] ";
  return text;
}

// One program page write of the n-th page under `prefix`, in milliseconds, or an error.
Result<double> put_page(const fs::path& root, const std::string& prefix, int n) {
  const database::vault::PageIndexInput rows = written_page(prefix + std::to_string(n), n);
  const std::string text = page_text(rows, n);
  const auto begun = std::chrono::steady_clock::now();
  auto written = run_current_thread(memory::vault::put_vault_page(memory::new_vault_handle(filled_db(), root),
                                                                   memory::vault::parse_vault_page(rows.slug, text)));
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  if (!written) return fail(std::move(written).error());
  return millis;
}

void BM_PutPageIntoFilledIndex(benchmark::State& state) {
  const fs::path root = bench_folder() / "filled-vault";
  fs::create_directories(root);
  std::vector<double> millis;
  int n = 0;
  for (auto _ : state) {
    auto took = put_page(root, "put", n++);
    if (!took) {
      state.SkipWithError(took.error().what().c_str());
      break;
    }
    millis.push_back(*took);
  }
  report(state, std::move(millis));
}
void BM_PeerPageWriteIntoFilledIndex(benchmark::State& state) { write_pages(state, filled_peer()); }

// The floor of the whole page write: the same file text written to a temporary file, flushed to disk and
// renamed over the page, the same rows through stock SQLite in one transaction, and the file read back,
// with bare system calls and no parse.
Status write_file_floor(const fs::path& folder, const std::string& name, const std::string& text) {
  const fs::path temporary = folder / ("." + name + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open temporary");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), (folder / name).c_str()) != 0) return fail("write page");
  return {};
}

Status read_file_floor(const fs::path& file, std::string& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open page");
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0;
  out.resize(ok ? static_cast<std::size_t>(st.st_size) : 0);
  ok = ok && ::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  return ok ? Status{} : fail("read page");
}

// One floor page write of the n-th page under `prefix`, in milliseconds, or an error.
Result<double> put_page_floor(const fs::path& root, const std::string& prefix, int n) {
  database::DatabaseHandle& peer = filled_peer();
  const database::vault::PageIndexInput rows = written_page(prefix + std::to_string(n), n);
  const std::string text = page_text(rows, n);
  const std::string name = rows.slug + ".md";
  std::string back;
  const auto begun = std::chrono::steady_clock::now();
  Status done = write_file_floor(root, name, text);
  if (done) {
    auto written = peer.call_blocking([&](database::Connection& c) { return database::vault::index_page_rows(c, rows); });
    if (!written) done = fail(std::move(written).error());
  }
  if (done) done = read_file_floor(root / name, back);
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
  if (!done) return fail(std::move(done).error());
  return millis;
}

void BM_PeerPutPageFileAndRows(benchmark::State& state) {
  const fs::path root = bench_folder() / "peer-vault";
  fs::create_directories(root);
  std::vector<double> millis;
  int n = 0;
  for (auto _ : state) {
    auto took = put_page_floor(root, "put", n++);
    if (!took) {
      state.SkipWithError(took.error().what().c_str());
      break;
    }
    millis.push_back(*took);
  }
  report(state, std::move(millis));
}

// The program's page write and its floor taking turns within one row, page by page, the one that goes first
// changing each time: the disk's flush time swings by several times on a shared machine within seconds, and
// rows run one after the other meet different swings. Its percentiles are the program's, the floor's, and
// the program's over the floor's.
void BM_PutPageInTurnsWithItsFloor(benchmark::State& state) {
  const fs::path ours_root = bench_folder() / "turns-vault";
  const fs::path floor_root = bench_folder() / "turns-peer-vault";
  fs::create_directories(ours_root);
  fs::create_directories(floor_root);
  std::vector<double> ours;
  std::vector<double> floor;
  int n = 0;
  for (auto _ : state) {
    const bool ours_first = n % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool our_turn = (turn == 0) == ours_first;
      auto took = our_turn ? put_page(ours_root, "turn", n) : put_page_floor(floor_root, "turn", n);
      if (!took) {
        state.SkipWithError(took.error().what().c_str());
        return;
      }
      (our_turn ? ours : floor).push_back(*took);
    }
    ++n;
  }
  const bench::Percentiles p = bench::percentiles(std::move(ours));
  const bench::Percentiles f = bench::percentiles(std::move(floor));
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
  state.counters["floor_p50_ms"] = f.p50;
  state.counters["floor_p99_ms"] = f.p99;
  state.counters["x_floor_p50"] = p.p50 / f.p50;
  state.counters["x_floor_p99"] = p.p99 / f.p99;
}

BENCHMARK(BM_ParsePageLinks)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(10'000)->Arg(100'000)->Arg(800'000);
BENCHMARK(BM_ReadPageFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanVault)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinkRowsQuery)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemoryGraph)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LargePageReadsRss)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageWriteIntoFilledIndex)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PutPageIntoFilledIndex)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerPageWriteIntoFilledIndex)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PeerPutPageFileAndRows)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PutPageInTurnsWithItsFloor)->Unit(benchmark::kMillisecond)->Iterations(300);

class BaselineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type != Run::RT_Aggregate) {
        times_[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] = run.GetAdjustedRealTime();
        for (const char* counter : {"p50_ms", "p99_ms"}) {
          if (auto found = run.counters.find(counter); found != run.counters.end()) {
            percentiles_[run.benchmark_name().substr(0, run.benchmark_name().find('/'))][counter] = found->second.value;
          }
        }
        for (const char* counter : {"x_floor_p50", "x_floor_p99"}) {
          if (auto found = run.counters.find(counter); found != run.counters.end()) turns_[counter] = found->second.value;
        }
        if (auto per_link = run.counters.find("ns_per_link"); per_link != run.counters.end()) {
          per_link_[run.benchmark_name()] = per_link->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [row, baseline] :
         {std::pair{"BM_ScanVault", "BM_ReadPageFiles"}, std::pair{"BM_RescanUnchanged", "BM_ReadPageFiles"},
          std::pair{"BM_MemoryGraph", "BM_LinkRowsQuery"},
          std::pair{"BM_PageWriteIntoFilledIndex", "BM_PeerPageWriteIntoFilledIndex"}}) {
      if (times_.count(row) && times_[baseline] > 0) {
        std::printf("x_baseline %s/%s %.2f\n", row, baseline, times_[row] / times_[baseline]);
      }
    }
    // The page write's rows over the peer's, at the median and the tail: the rows over stock SQLite's rows,
    // the whole write over stock SQLite's rows alone, and the whole write over the peer's whole write (the
    // same file write and flush, stock SQLite's rows, the file read back).
    for (const auto& [row, peer] : {std::pair{"BM_PageWriteIntoFilledIndex", "BM_PeerPageWriteIntoFilledIndex"},
                                    std::pair{"BM_PutPageIntoFilledIndex", "BM_PeerPageWriteIntoFilledIndex"},
                                    std::pair{"BM_PutPageIntoFilledIndex", "BM_PeerPutPageFileAndRows"}}) {
      if (!percentiles_.count(row) || !percentiles_.count(peer)) continue;
      for (const char* counter : {"p50_ms", "p99_ms"}) {
        if (percentiles_[peer][counter] > 0) {
          std::printf("x_peer %s/%s %s %.2f\n", row, peer, counter, percentiles_[row][counter] / percentiles_[peer][counter]);
        }
      }
    }
    // The whole write over its floor when the two took turns: the fair comparison under a swinging disk.
    if (turns_.count("x_floor_p50")) {
      std::printf("x_floor_in_turns BM_PutPageInTurnsWithItsFloor p50_ms %.2f\n", turns_["x_floor_p50"]);
      std::printf("x_floor_in_turns BM_PutPageInTurnsWithItsFloor p99_ms %.2f\n", turns_["x_floor_p99"]);
    }
    const std::string smallest = "BM_ParsePageLinks/10000/iterations:5";
    for (const auto& [row, per_link] : per_link_) {
      if (row != smallest && per_link_.count(smallest) && per_link_[smallest] > 0) {
        std::printf("x_per_link %s/%s %.2f\n", row.c_str(), smallest.c_str(), per_link / per_link_[smallest]);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> per_link_;
  std::map<std::string, double> turns_;
  std::map<std::string, std::map<std::string, double>> percentiles_;
};

}  // namespace

int main(int argc, char** argv) {
  // The heap as the program sets it up, so the resident row measures what the program keeps.
  tavrin::platform::bound_heap_arenas();
  BaselineReporter reporter;
  return tavrin::bench::run_memory_bench(argc, argv, reporter);
}
