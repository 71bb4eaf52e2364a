#include "database/vault/chunk_vectors.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/vault/migrations.hpp"

namespace tavrin::database::vault {
namespace chunk_vectors_test {

TEST(VectorJson, WritesShortestFloatTextsAndRefusesNonFiniteValues) {
  EXPECT_EQ(encode_vector_json(std::vector<float>{1.0f, 0.25f, -3.0f, 0.1f, 1e-10f, 3e38f}),
            "[1.0,0.25,-3.0,0.1,1e-10,3e+38]");
  EXPECT_EQ(encode_vector_json(std::vector<float>{}), "[]");
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto refused = encode_vector_json(std::vector<float>{0.5f, bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "non-finite value at index 1");
  }
}

class ChunkVectors : public ::testing::Test {
 protected:
  Connection conn;

  void SetUp() override {
    conn = Connection::open(std::string(":memory:")).value();
    ASSERT_TRUE(run_migrations(conn, MEMORY_MIGRATIONS));
    ASSERT_TRUE(conn.exec("INSERT INTO pages (id, slug, title) VALUES (1, 'p', 'P')"));
  }
  // A chunk created at second `age` (older = smaller).
  void chunk(std::int64_t id, std::string body, int age) {
    auto insert = conn.prepare(
        "INSERT INTO content_chunks (id, page_id, chunk_index, body, created_at) VALUES (?1, 1, ?1, ?2, "
        "datetime('2025-01-01 00:00:00', '+' || ?3 || ' seconds'))");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, id));
    ASSERT_TRUE(insert->bind(2, body));
    ASSERT_TRUE(insert->bind(3, age));
    ASSERT_TRUE(insert->run());
  }
  static std::string vector_of(int dim, float value) {
    return encode_vector_json(std::vector<float>(static_cast<std::size_t>(dim), value)).value();
  }
  std::vector<std::int64_t> stale(std::int64_t limit) {
    std::vector<std::int64_t> ids;
    auto chunks = select_stale_chunks(conn, limit);
    EXPECT_TRUE(chunks) << chunks.error().what();
    for (const StaleChunk& c : chunks.value_or(std::vector<StaleChunk>{})) ids.push_back(c.id);
    return ids;
  }
  std::string text(std::string_view sql) {
    auto value = conn.query_text(sql);
    return value ? *value : "error: " + value.error().what();
  }
};

TEST_F(ChunkVectors, StaleChunksAreTheOldestWithoutAVectorOrAMark) {
  for (int i = 1; i <= 120; ++i) chunk(i, "body " + std::to_string(i), 200 - i);  // 120 is the oldest
  std::vector<std::int64_t> oldest = stale(50);
  ASSERT_EQ(oldest.size(), 50u);
  EXPECT_EQ(oldest.front(), 120);
  EXPECT_EQ(oldest.back(), 71);

  ASSERT_TRUE(store_chunk_vector(conn, vector_of(768, 0.5f), "m", 120));
  EXPECT_EQ(mark_chunk_embedded(conn, "m", 119), 1);
  EXPECT_EQ(mark_chunk_embedded(conn, "m", 999), 0);
  EXPECT_EQ(stale(2), (std::vector<std::int64_t>{118, 117})) << "a marked empty chunk is not taken again";
  EXPECT_EQ(text("SELECT embed_model || '|' || (embed_at IS NOT NULL) FROM content_chunks WHERE id = 120"), "m|1");
}

TEST_F(ChunkVectors, AStoredVectorIsReplacedWholeAndAWrongWidthLeavesTheChunkStale) {
  chunk(1, "a", 0);
  ASSERT_TRUE(store_chunk_vector(conn, vector_of(768, 0.5f), "m", 1));
  ASSERT_TRUE(store_chunk_vector(conn, vector_of(768, 0.25f), "m2", 1)) << "a second store replaces the row";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "1");
  EXPECT_EQ(text("SELECT vec_to_json(embedding) FROM chunk_vecs").substr(0, 12), "[0.250000,0.");
  EXPECT_EQ(text("SELECT embed_model FROM content_chunks"), "m2");

  chunk(2, "b", 1);
  EXPECT_FALSE(store_chunk_vector(conn, vector_of(384, 0.5f), "m", 2));
  EXPECT_EQ(stale(10), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(conn.autocommit()) << "the failed transaction was rolled back";
}

// A pass's writes go in together; a refused one is undone alone and ends the list, and the ones before it stay.
TEST_F(ChunkVectors, AListOfWritesCommitsTogetherUpToTheFirstThatFails) {
  struct Case {
    const char* name;
    std::vector<ChunkWrite> writes;
    std::size_t stored;
    bool failed;
    const char* vectors;  // chunk ids in chunk_vecs afterwards
    const char* marked;   // chunk ids marked with the model afterwards
  };
  const std::string good = vector_of(768, 0.5f);
  const std::string narrow = vector_of(384, 0.5f);
  const Case cases[] = {
      {"vectors and marks", {{1, good}, {2, std::nullopt}, {3, good}}, 3, false, "1,3", "1,2,3"},
      {"a refused vector in the middle", {{1, good}, {2, std::nullopt}, {3, narrow}, {4, good}}, 2, true, "1", "1,2"},
      {"a refused first vector", {{1, narrow}, {2, good}}, 0, true, "-", "-"},
      {"a mark of a chunk that is gone changes nothing", {{9, std::nullopt}, {1, good}}, 2, false, "1", "1"},
      {"an empty list", {}, 0, false, "-", "-"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn.exec("DELETE FROM chunk_vecs; DELETE FROM content_chunks"));
    for (int id = 1; id <= 4; ++id) chunk(id, "body", id);
    auto outcome = store_chunk_writes(conn, c.writes, "m");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().what();
    EXPECT_EQ(outcome->stored, c.stored) << c.name;
    EXPECT_EQ(outcome->failed.has_value(), c.failed) << c.name;
    EXPECT_EQ(text("SELECT ifnull(group_concat(chunk_id), '-') FROM (SELECT chunk_id FROM chunk_vecs ORDER BY 1)"),
              c.vectors) << c.name;
    EXPECT_EQ(text("SELECT ifnull(group_concat(id), '-') FROM (SELECT id FROM content_chunks WHERE embed_model = 'm' "
                   "AND embed_at IS NOT NULL ORDER BY 1)"),
              c.marked) << c.name;
    EXPECT_TRUE(conn.autocommit()) << c.name;
  }
  // A transaction that cannot begin stores nothing and says so.
  ASSERT_TRUE(conn.exec("DELETE FROM chunk_vecs; DELETE FROM content_chunks; BEGIN"));
  chunk(1, "body", 1);
  const ChunkWrite one{.chunk_id = 1, .vector_json = good};
  EXPECT_FALSE(store_chunk_writes(conn, std::span(&one, 1), "m"));
  ASSERT_TRUE(conn.exec("ROLLBACK"));
}

TEST_F(ChunkVectors, TheTableIsRebuiltOnlyWhenTheModelOrWidthChanges) {
  EXPECT_FALSE(read_vector_dim(conn)) << "no embed_meta before the first ensure";
  chunk(1, "a", 0);
  ASSERT_TRUE(store_chunk_vector(conn, vector_of(768, 0.5f), "embeddinggemma", 1));

  struct Step {
    const char* model;
    std::int64_t dim;
    bool rebuilt;
    const char* vectors;  // rows of chunk_vecs afterwards
  };
  const Step steps[] = {
      {"embeddinggemma", 768, false, "1"},  // the legacy pair stands for the missing row
      {"embeddinggemma", 768, false, "1"},
      {"embeddinggemma", 1024, true, "0"},
      {"EmbeddingGemma", 1024, true, "0"},  // letter case counts
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.model) + " " + std::to_string(s.dim));
    auto rebuilt = ensure_embedding_meta(conn, kLegacyEmbedModel, s.model, kLegacyEmbedDim, s.dim);
    ASSERT_TRUE(rebuilt) << rebuilt.error().what();
    EXPECT_EQ(*rebuilt, s.rebuilt);
    EXPECT_EQ(read_vector_dim(conn), s.dim);
    EXPECT_EQ(text("SELECT model FROM embed_meta"), s.model);
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), s.vectors);
  }
  EXPECT_EQ(text("SELECT coalesce(embed_model, 'null') || coalesce(embed_at, 'null') FROM content_chunks"), "nullnull");
  EXPECT_EQ(stale(10), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(store_chunk_vector(conn, vector_of(1024, 0.5f), "EmbeddingGemma", 1)) << "the new width is live";
  EXPECT_FALSE(store_chunk_vector(conn, vector_of(768, 0.5f), "EmbeddingGemma", 1));
}

TEST_F(ChunkVectors, NearestChunksComeNearestFirstWithTheirSimilarity) {
  ASSERT_TRUE(ensure_embedding_meta(conn, kLegacyEmbedModel, "m", kLegacyEmbedDim, 2));
  const std::vector<std::pair<std::int64_t, std::string>> rows = {{1, "[1.0,0.0]"}, {2, "[0.0,1.0]"}, {3, "[0.8,0.0]"}};
  for (const auto& [id, vector] : rows) {
    chunk(id, "c", 0);
    ASSERT_TRUE(store_chunk_vector(conn, vector, "m", id));
  }
  auto nearest = nearest_chunk_vectors(conn, "[1.0,0.0]", 2);
  ASSERT_TRUE(nearest) << nearest.error().what();
  ASSERT_EQ(nearest->size(), 2u);
  EXPECT_EQ((*nearest)[0], (std::pair<std::int64_t, float>{1, 1.0f}));
  EXPECT_EQ((*nearest)[1].first, 3);
  EXPECT_FLOAT_EQ((*nearest)[1].second, 1.0f / 1.2f);
  EXPECT_FALSE(nearest_chunk_vectors(conn, "[1.0,0.0,0.0]", 2)) << "a query of another width fails";
}

}  // namespace chunk_vectors_test
}  // namespace tavrin::database::vault
