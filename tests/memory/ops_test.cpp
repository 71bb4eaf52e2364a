#include "memory/infra/ops.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "timeline_schema.hpp"

namespace tavrin::memory {
namespace ops_test {

using database::Connection;

class TimelineWriteOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened) << opened.error().what();
    conn_ = std::move(*opened);
    ASSERT_TRUE(testing::migrate_timeline_schema(conn_));
  }

  Status apply(const TimelineWriteOp& op) { return apply_write_ops(conn_, op); }

  // The table's rows in id order, one line each, every value as SQL quotes it (NULL, 'text', 1, 0.5).
  std::string rows(const std::string& table, const std::string& columns, const std::string& where = "") {
    std::string quoted;
    std::size_t start = 0;
    while (start <= columns.size()) {
      std::size_t comma = columns.find(',', start);
      if (comma == std::string::npos) comma = columns.size();
      if (!quoted.empty()) quoted += "||'|'||";
      quoted += "quote(" + columns.substr(start, comma - start) + ")";
      start = comma + 1;
    }
    auto text = conn_.query_text("SELECT coalesce(group_concat(line, char(10)), '') FROM (SELECT " + quoted +
                                 " AS line FROM " + table + " " + where + " ORDER BY rowid)");
    return text ? *text : "error: " + text.error().what();
  }
  std::int64_t count(const std::string& table) {
    auto n = conn_.query_int64("SELECT count(*) FROM " + table);
    return n ? *n : -1;
  }

  Connection conn_;
};

// 192 floats: `x` and `y` in the first two places, zeros after.
std::vector<float> voice(float x, float y) {
  std::vector<float> embedding(192, 0.0f);
  embedding[0] = x;
  embedding[1] = y;
  return embedding;
}
std::string voice_json(int x, int y) {
  std::string json = "[" + std::to_string(x) + "," + std::to_string(y);
  for (int i = 2; i < 192; ++i) json += ",0";
  return json + "]";
}

TEST_F(TimelineWriteOps, AFrameWritesItsRowThenItsTextAndElementsUnderItsOwnId) {
  ASSERT_TRUE(apply(InsertFrame{.timestamp = "t0"}));
  // A bare frame is one row: absent fields NULL, the table's defaults kept.
  EXPECT_EQ(rows("frames", "id,timestamp,snapshot_path,app_name,simhash,machine_id,focused"),
            "1|'t0'|NULL|NULL|NULL|NULL|1");
  EXPECT_EQ(count("ocr_text") + count("elements"), 0);

  InsertFrame frame{.timestamp = "2025-03-14T08:00:00.000000001+00:00",
                    .snapshot_path = "/s.jpg",
                    .app_name = "Editor",
                    .window_name = "notes",
                    .browser_url = "https://a.example/",
                    .document_path = "/d.txt",
                    .capture_trigger = "click",
                    .accessibility_text = "ax",
                    .accessibility_tree_json = "{}",
                    .text_source = "ocr",
                    .full_text = "full",
                    .content_hash = "h",
                    .simhash = -5,
                    .device_name = "screen0",
                    .machine_id = "m1",
                    .ocr_text = "a\xc3\xa9",  // two characters, three bytes
                    .ocr_text_json = "[]",
                    .ocr_engine = "tesseract",
                    .elements = {{.source = "ax", .role = "button", .text = "OK", .parent_id = 7, .depth = 2,
                                  .left = 1.5, .top = 2, .width = 30, .height = 10, .confidence = 0.75,
                                  .sort_order = 3, .properties = "{\"k\":1}", .on_screen = false},
                                 {.source = "ocr"}}};
  ASSERT_TRUE(apply(frame));
  EXPECT_EQ(rows("frames",
                 "id,timestamp,snapshot_path,app_name,window_name,browser_url,document_path,capture_trigger,"
                 "accessibility_text,accessibility_tree_json,text_source,full_text,content_hash,simhash,device_name,"
                 "machine_id",
                 "WHERE id = 2"),
            "2|'2025-03-14T08:00:00.000000001+00:00'|'/s.jpg'|'Editor'|'notes'|'https://a.example/'|'/d.txt'|"
            "'click'|'ax'|'{}'|'ocr'|'full'|'h'|-5|'screen0'|'m1'");
  EXPECT_EQ(rows("ocr_text", "frame_id,text,text_json,ocr_engine,text_length"), "2|'a\xc3\xa9'|'[]'|'tesseract'|3");
  EXPECT_EQ(rows("elements",
                 "frame_id,source,role,text,parent_id,depth,left_bound,top_bound,width_bound,height_bound,confidence,"
                 "sort_order,properties,on_screen"),
            "2|'ax'|'button'|'OK'|7|2|1.5|2.0|30.0|10.0|0.75|3|'{\"k\":1}'|0\n"
            "2|'ocr'|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|1");
}

TEST_F(TimelineWriteOps, AnAudioChunkWritesItsTranscriptOnlyWhenThereIsOne) {
  ASSERT_TRUE(apply(InsertAudioChunk{.file_path = "/a/1.opus", .timestamp = "t1"}));
  ASSERT_TRUE(apply(InsertAudioChunk{.file_path = "/a/2.opus",
                                     .timestamp = "t2",
                                     .device_name = "mic",
                                     .machine_id = "m1",
                                     .transcription = "h\xc3\xa9llo",
                                     .transcription_engine = "whisper",
                                     .start_time = 0.5,
                                     .end_time = 2.25}));
  EXPECT_EQ(rows("audio_chunks", "id,file_path,timestamp,device_name,machine_id"),
            "1|'/a/1.opus'|'t1'|NULL|NULL\n2|'/a/2.opus'|'t2'|'mic'|'m1'");
  EXPECT_EQ(rows("audio_transcriptions",
                 "audio_chunk_id,transcription,offset_index,timestamp,transcription_engine,text_length,start_time,"
                 "end_time,device,is_input_device,speaker_id"),
            "2|'h\xc3\xa9llo'|NULL|'t2'|'whisper'|6|0.5|2.25|NULL|NULL|NULL");
}

TEST_F(TimelineWriteOps, DiarizationMatchesEachSegmentToTheNearestSpeakerWithinTheDistanceOrCreatesOne) {
  ASSERT_TRUE(apply(InsertAudioChunk{.file_path = "/a/1.opus", .timestamp = "t1"}));
  ASSERT_TRUE(apply(InsertDiarization{.audio_chunk_id = 1, .model = "pyannote"}));
  EXPECT_EQ(rows("diarization_runs", "id,audio_chunk_id,model"), "1|1|'pyannote'");
  EXPECT_EQ(count("diarization_segments") + count("speakers"), 0);

  // Cosine distances to voice(1, 0): (0.8, 0.6) comes out at 0.2 in the vector table's float arithmetic,
  // (0.7999999, 0.6000001) just above it.
  ASSERT_TRUE(apply(InsertDiarization{.audio_chunk_id = 1,
                                      .model = "pyannote",
                                      .segments = {{0.0, 1.0, 0.9, voice(1, 0)},
                                                   {1.0, 2.0, 0.8, voice(1, 0)},
                                                   {2.0, 3.0, std::nullopt, voice(0.8f, 0.6f)},
                                                   {3.0, 4.0, 0.7, voice(0.7999999f, 0.6000001f)},
                                                   {4.0, 5.0, 0.6, voice(0, 1)}}}));
  // A later operation matches the speakers made before it.
  ASSERT_TRUE(apply(InsertDiarization{.model = "pyannote", .segments = {{5.0, 6.0, 0.5, voice(0, 1)}}}));

  EXPECT_EQ(rows("speakers", "id,name,metadata,hallucination"), "1|NULL|NULL|0\n2|NULL|NULL|0\n3|NULL|NULL|0");
  EXPECT_EQ(count("speaker_embeddings"), 3);
  EXPECT_EQ(rows("diarization_segments", "id,run_id,speaker_id,start_time,end_time,confidence"),
            "1|2|1|0.0|1.0|0.9\n2|2|1|1.0|2.0|0.8\n3|2|1|2.0|3.0|NULL\n4|2|2|3.0|4.0|0.7\n5|2|3|4.0|5.0|0.6\n"
            "6|3|3|5.0|6.0|0.5");
  EXPECT_EQ(rows("speaker_identity_evidence", "speaker_id,segment_id,score"),
            "1|1|0.9\n1|2|0.8\n1|3|NULL\n2|4|0.7\n3|5|0.6\n3|6|0.5");
  // A speaker's stored voice is the one that created it, never a later match's.
  auto stored = conn_.query_text("SELECT printf('%.3f', vec_distance_cosine(embedding, '" + voice_json(1, 0) +
                                 "')) FROM speaker_embeddings WHERE speaker_id = 1");
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(*stored, "0.000");

  // A silent voice is at no measurable distance from anyone: it gets a speaker of its own, fails nothing,
  // and does not stand in the way of later matches.
  ASSERT_TRUE(apply(InsertDiarization{.segments = {{6.0, 7.0, 0.1, voice(0, 0)}, {7.0, 8.0, 0.2, voice(1, 0)}}}));
  EXPECT_EQ(rows("diarization_segments", "speaker_id", "WHERE id > 6"), "4\n1");
}

TEST_F(TimelineWriteOps, AnUiEventWritesOneRow) {
  ASSERT_TRUE(apply(InsertUiEvent{.timestamp = "t", .kind = "meeting_detected", .app_name = "Zoom",
                                  .metadata = "{\"m\":1}"}));
  EXPECT_EQ(rows("ui_events", "timestamp,kind,app_name,window_name,text_content,metadata"),
            "'t'|'meeting_detected'|'Zoom'|NULL|NULL|'{\"m\":1}'");
}

TEST_F(TimelineWriteOps, AFailingStatementEndsTheOperationWithItsOwnError) {
  Status orphan = apply(InsertDiarization{.audio_chunk_id = 99, .segments = {{0, 1, 1, voice(1, 0)}}});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().what(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("speakers"), 0);  // stopped before the segments
  // A voice of the wrong width is the vector table's refusal, passed on as it is.
  Status narrow = apply(InsertDiarization{.segments = {{0, 1, 1, std::vector<float>{1, 0, 0}}}});
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().what().find("192"), std::string::npos) << narrow.error().what();
  EXPECT_EQ(count("speaker_embeddings"), 0);
}

}  // namespace ops_test
}  // namespace tavrin::memory
