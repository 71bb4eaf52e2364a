// What one examined source leaves behind: its candidates become suggestions (or refresh the to-do they
// repeat, or expire the open suggestion a fulfilled one reports done), and its bookkeeping row in
// radar_todo_sources says it was handled in its present content. Everything here runs on the memory
// database's connection thread; only `store_extraction_outcome` begins and ends a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/local_zone.hpp"
#include "memory/radar/extraction/model_call.hpp"
#include "memory/radar/extraction/scoring.hpp"

namespace tavrin::memory::radar::extraction {

inline constexpr double kMinSuggestionScore = 0.4;
inline constexpr std::int64_t kStaleDueMs = 259'200'000;  // 3 days

struct TodoSourceRecord {
  std::optional<std::int64_t> prompt_version;
  std::string source_kind;
  std::string source_id;
  std::string content_hash;
  std::optional<std::string> model;
  std::optional<std::string> skipped_reason;
  std::optional<std::string> raw_json;
  std::optional<std::string> error;
};

// The to-do a candidate becomes.
struct CandidateRow {
  std::optional<std::int64_t> due_at;
  std::optional<double> score;
  std::string title;
  std::string source_kind;  // "message" or "event"
  std::string source_id;
  std::optional<std::string> person_name;
  std::optional<std::string> person_email;
  std::optional<std::string> amount;
  std::optional<std::vector<TodoHint>> hint;
  std::optional<std::string> thread_id;
  std::optional<std::string> source_snippet;
  std::optional<std::string> thread_sender;  // for the mute check only
  double confidence = 0;
  bool due_all_day = false;
  bool due_inferred = false;
  TodoKind kind = TodoKind::ask;
};

enum class CandidateOutcome { added, updated, kept, muted };

struct ExistingTodo {
  std::string id;
  std::string status;
};

// The bill's occurrence marker of a key (what follows '#' in a bill key's subject); none otherwise.
[[nodiscard]] std::optional<std::string> bill_occurrence_marker(std::string_view key);

[[nodiscard]] Result<std::optional<ExistingTodo>> find_existing_todo(database::Connection& conn, std::string_view key,
                                                                     const std::optional<std::string>& thread_id,
                                                                     std::string_view kind, std::string_view title_form,
                                                                     const std::optional<std::string>& due_marker);
[[nodiscard]] Result<CandidateOutcome> upsert_todo_candidate(database::Connection& conn, const CandidateRow& row,
                                                             const LocalZone& zone, std::int64_t now_ms);
// True when an open suggestion was expired.
[[nodiscard]] Result<bool> expire_fulfilled_todo(database::Connection& conn, const CandidateRow& row,
                                                 const LocalZone& zone, std::int64_t now_ms);
// Muted and learned-skip records are written only while that skip still holds; answers the rows written.
[[nodiscard]] Result<std::uint64_t> record_todo_sources(database::Connection& conn,
                                                        const std::vector<TodoSourceRecord>& records,
                                                        const LearningProfile& profile, std::int64_t now_ms);

// The sender of a thread source: its newest non-blank address not sent by the user, as stored.
[[nodiscard]] std::optional<std::string> extraction_thread_sender(const ExtractionSource& source);
[[nodiscard]] CandidateRow build_suggestion_record(const TodoCandidate& candidate, const ExtractionSource& source,
                                                   const std::optional<std::string>& thread_sender,
                                                   const LocalZone& zone);

struct StoredExtraction {
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t fulfilled_expired = 0;
  std::optional<std::string> error;
};
// Either the counts or that an account epoch moved (nothing stored).
struct StoreAnswer {
  bool account_changed = false;
  StoredExtraction stored;
};

struct ExtractionStoreContext {
  AccountEpochs epochs;                       // as the pass read them
  std::function<AccountEpochs()> current;     // the epochs now
  LearningProfileCache* cache = nullptr;      // the pass's, handed through
  LocalZone zone = LocalZone::current();
  std::int64_t now_ms = 0;
};
[[nodiscard]] Result<StoreAnswer> store_extraction_outcome(database::Connection& conn, const SourceOutcome& outcome,
                                                           const ExtractionStoreContext& context);

// The cached messages (oldest first) of the selected threads and the rows of the selected events.
struct SelectedSource {
  std::string kind;
  std::string id;
  std::string content_hash;
};
[[nodiscard]] Result<std::vector<ExtractionSource>> load_todo_sources(database::Connection& conn,
                                                                       const std::vector<SelectedSource>& selected);

}  // namespace tavrin::memory::radar::extraction
