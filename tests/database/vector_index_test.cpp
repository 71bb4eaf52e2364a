#include "database/vault/vector_index.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/vault/chunk_vectors.hpp"
#include "database/vault/migrations.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::database::vault {
namespace vector_index_test {

using Neighbours = std::vector<std::pair<std::int64_t, float>>;

std::vector<float> random_vector(std::mt19937& rng, int dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(static_cast<std::size_t>(dim));
  for (float& x : v) x = normal(rng);
  return v;
}

Status insert_vector(Connection& c, std::int64_t id, std::span<const float> vector) {
  TAVRIN_ASSIGN_OR_RETURN(auto insert, c.prepare("INSERT INTO chunk_vecs (chunk_id, embedding) VALUES (?1, ?2)"));
  TAVRIN_RETURN_IF_ERROR(insert.bind(1, id));
  TAVRIN_RETURN_IF_ERROR(insert.bind_blob(2, std::as_bytes(vector)));
  return insert.run();
}

Connection vector_table(const std::string& path, int dim) {
  Connection c = Connection::open(path).value();
  EXPECT_TRUE(run_migrations(c, MEMORY_MIGRATIONS));
  EXPECT_TRUE(ensure_embedding_meta(c, kLegacyEmbedModel, "m", kLegacyEmbedDim, dim));
  return c;
}

// The index holds exactly the table's rows, value for value.
void expect_agrees(Connection& c, const ChunkVectorIndex& index) {
  auto all = c.prepare("SELECT chunk_id, embedding FROM chunk_vecs");
  ASSERT_TRUE(all);
  std::size_t rows = 0;
  while (all->step().value_or(false)) {
    ++rows;
    const std::int64_t id = all->get_int64(0).value();
    const std::vector<std::uint8_t> bytes = all->get_blob(1).value();
    std::vector<float> stored(bytes.size() / sizeof(float));
    std::memcpy(stored.data(), bytes.data(), bytes.size());
    EXPECT_EQ(index.vector_of(id), stored) << "chunk " << id;
  }
  EXPECT_EQ(index.size(), rows);
}

void expect_same_neighbours(const Neighbours& got, const Neighbours& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "rank " << i;
    EXPECT_EQ(got[i].second, want[i].second) << "rank " << i;
  }
}

// The memory scan against vec0's exhaustive search, on random vectors: the full width, where the order
// of the additions shows, and a narrow table just large enough for the scan's widest split over
// threads, with a last block that is not full (the bench compares 100k vectors of the full width).
TEST(ChunkVectorIndex, AnswersAsVec0DoesOnRandomVectors) {
  struct Case {
    int vectors;
    int dim;
  };
  for (const Case& size : {Case{1'003, 768}, Case{4 * 16'384 + 5, 16}}) {
    SCOPED_TRACE(std::to_string(size.vectors) + " x " + std::to_string(size.dim));
    Connection c = vector_table(":memory:", size.dim);
    std::mt19937 rng(11);
    ASSERT_TRUE(with_deferred_transaction(c, [&](Connection& t) -> Status {
      for (int i = 1; i <= size.vectors; ++i) TAVRIN_RETURN_IF_ERROR(insert_vector(t, i, random_vector(rng, size.dim)));
      return {};
    }));
    auto index = std::make_shared<ChunkVectorIndex>();
    ASSERT_TRUE(index->attach(c));
    EXPECT_EQ(index->size(), static_cast<std::size_t>(size.vectors));
    for (int query = 0; query < 3; ++query) {
      const std::vector<float> q = random_vector(rng, size.dim);
      const std::string text = encode_vector_json(q).value();
      for (std::int64_t k : {1, 10, 50}) {
        auto got = index->nearest(c, q, k);
        auto want = nearest_chunk_vectors(c, text, k);
        ASSERT_TRUE(got && want);
        EXPECT_TRUE(index->serving());
        expect_same_neighbours(*got, *want);
      }
    }
  }
}

// Every way a row comes or goes on the connection, each followed by a search.
TEST(ChunkVectorIndex, FollowsEveryWriteToTheTable) {
  Connection c = vector_table(":memory:", 4);
  auto index = std::make_shared<ChunkVectorIndex>();
  ASSERT_TRUE(index->attach(c));
  std::mt19937 rng(3);
  auto search = [&](int dim) {
    const std::vector<float> q = random_vector(rng, dim);
    auto got = index->nearest(c, q, 5);
    auto want = nearest_chunk_vectors(c, encode_vector_json(q).value(), 5);
    ASSERT_TRUE(got && want);
    EXPECT_TRUE(index->serving());
    expect_same_neighbours(*got, *want);
    expect_agrees(c, *index);
  };
  auto json_of = [&](int dim) { return encode_vector_json(random_vector(rng, dim)).value(); };
  struct Step {
    const char* what;
    std::function<Status()> write;
    int dim;
  };
  const std::vector<Step> steps = {
      {"stored", [&]() -> Status {
         for (int id = 1; id <= 8; ++id) TAVRIN_RETURN_IF_ERROR(store_chunk_vector(c, json_of(4), "m", id));
         return Status{};
       }, 4},
      {"replaced", [&] { return store_chunk_vector(c, json_of(4), "m", 3); }, 4},
      {"deleted", [&] { return c.exec("DELETE FROM chunk_vecs WHERE chunk_id IN (2, 8)"); }, 4},
      {"rolled back", [&]() -> Status {
         Status undone = with_deferred_transaction(c, [&](Connection& t) -> Status {
           TAVRIN_RETURN_IF_ERROR(t.exec("DELETE FROM chunk_vecs WHERE chunk_id = 1"));
           TAVRIN_RETURN_IF_ERROR(insert_vector(t, 20, random_vector(rng, 4)));
           return fail("undo");
         });
         if (undone) return fail("the transaction committed");
         return Status{};
       }, 4},
      {"re-created wider", [&]() -> Status {
         auto recreated = ensure_embedding_meta(c, kLegacyEmbedModel, "m2", 4, 6);
         if (!recreated || !*recreated) return fail("the table was not re-created");
         for (int id = 1; id <= 3; ++id) TAVRIN_RETURN_IF_ERROR(insert_vector(c, id, random_vector(rng, 6)));
         return Status{};
       }, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.write());
    search(step.dim);
  }
}

TEST(ChunkVectorIndex, PastItsBudgetOrOnAWatchedConnectionVec0Answers) {
  Connection c = vector_table(":memory:", 4);
  std::mt19937 rng(5);
  for (int id = 1; id <= 10; ++id) ASSERT_TRUE(insert_vector(c, id, random_vector(rng, 4)));
  auto small = std::make_shared<ChunkVectorIndex>(ChunkVectorIndexOptions{.memory_budget_bytes = 9 * 4 * sizeof(float)});
  ASSERT_TRUE(small->attach(c));
  const std::vector<float> q = random_vector(rng, 4);
  auto want = nearest_chunk_vectors(c, encode_vector_json(q).value(), 3).value();
  auto got = small->nearest(c, q, 3);
  ASSERT_TRUE(got);
  EXPECT_FALSE(small->serving());
  expect_same_neighbours(*got, want);

  // The connection's hook is the first index's; a second one reads nothing and leaves it in place.
  Connection d = vector_table(":memory:", 4);
  for (int id = 1; id <= 10; ++id) ASSERT_TRUE(insert_vector(d, id, random_vector(rng, 4)));
  auto first = std::make_shared<ChunkVectorIndex>();
  auto second = std::make_shared<ChunkVectorIndex>();
  ASSERT_TRUE(first->attach(d));
  ASSERT_TRUE(second->attach(d));
  EXPECT_FALSE(second->serving());
  ASSERT_TRUE(d.exec("DELETE FROM chunk_vecs WHERE chunk_id = 4"));
  want = nearest_chunk_vectors(d, encode_vector_json(q).value(), 10).value();
  expect_same_neighbours(second->nearest(d, q, 10).value(), want);
  expect_same_neighbours(first->nearest(d, q, 10).value(), want);
  EXPECT_TRUE(first->serving());
}

// A writer killed between and inside its transactions: the next open reads the index from what the
// table kept, so the two agree whatever the moment of the kill.
TEST(ChunkVectorIndex, AgreesWithTheTableAfterAWriterIsKilled) {
  test::TempDir folder("vector-index");
  const std::string path = (folder / "memory.sqlite").string();
  {
    Connection c = vector_table(path, 8);
    ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL"));
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Connection c = Connection::open(path).value();
    auto index = std::make_shared<ChunkVectorIndex>();
    if (!index->attach(c)) _exit(2);
    std::mt19937 rng(9);
    for (std::int64_t round = 0;; ++round) {
      const std::string json = encode_vector_json(random_vector(rng, 8)).value();
      if (!store_chunk_vector(c, json, "m", round % 50 + 1)) _exit(3);
      if (round % 7 == 0 && !c.exec("DELETE FROM chunk_vecs WHERE chunk_id = " + std::to_string(round % 50 + 2))) _exit(4);
      if (round == 200 && write(ready[1], "r", 1) != 1) _exit(5);
    }
  }
  close(ready[1]);
  char signal_byte = 0;
  ASSERT_EQ(read(ready[0], &signal_byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

  Connection c = Connection::open(path).value();
  auto index = std::make_shared<ChunkVectorIndex>();
  ASSERT_TRUE(index->attach(c));
  EXPECT_GT(index->size(), 0u);
  expect_agrees(c, *index);

  // A row another connection deletes is gone from the next search.
  Connection other = Connection::open(path).value();
  ASSERT_TRUE(other.exec("DELETE FROM chunk_vecs WHERE chunk_id IN (SELECT chunk_id FROM chunk_vecs LIMIT 3)"));
  const std::vector<float> q(8, 0.5f);
  expect_same_neighbours(index->nearest(c, q, 50).value(),
                         nearest_chunk_vectors(c, encode_vector_json(q).value(), 50).value());
  expect_agrees(c, *index);
}

}  // namespace vector_index_test
}  // namespace tavrin::database::vault
