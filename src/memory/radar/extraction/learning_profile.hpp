// The learning profile: the user's reviews of to-do suggestions over the last 90 days condensed into
// counts per sender, domain and kind, a few examples, and the sender preferences. It is never stored;
// it is rebuilt from the memory database and read-only once built. An extraction run keeps one per
// learning revision in a LearningProfileCache. Everything taking a Connection runs on the memory
// database's connection thread and writes nothing.
//
//   LearningProfileCache cache;
//   TAVRIN_ASSIGN_OR_RETURN(auto profile, learning_profile_for_pass(cache, conn, now_ms));
//   std::string block = render_learning_block(*profile);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::extraction {

inline constexpr std::int64_t kLearningWindowMs = 7'776'000'000;  // 90 days

// One reviewed to-do as the review-history query reads it.
struct ReviewRow {
  std::int64_t learning_id = 0;
  std::string action;  // "accept", "edit_accept" or "dismiss"
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::string title;
  std::string kind;
  std::optional<std::string> person_name;
  std::optional<std::string> person_email;
  std::optional<std::string> source_kind;
  std::optional<std::string> sender_email;
  std::int64_t at = 0;
};

struct ReviewHistory {
  std::vector<std::string> muted;  // as stored
  std::vector<ReviewRow> rows;     // newest first
  std::set<std::string> normal;    // as stored
  // lower(trim(address)) → the highest id of an "unmute" review of it.
  std::map<std::string, std::int64_t> unmuted;
};

using CountMap = std::map<std::string, std::uint32_t>;

struct SenderLearning {
  std::string sender;
  CountMap dismiss_reasons{};
  CountMap accepted_kinds{};
  CountMap dismissed_kinds{};
  std::uint32_t accepted = 0;
  std::uint32_t dismissed = 0;
};

struct DomainLearning {
  std::string domain;
  CountMap accepted_kinds{};
  CountMap dismissed_kinds{};
  std::uint32_t accepted = 0;
  std::uint32_t dismissed = 0;
};

struct KindLearning {
  std::uint32_t accepted = 0;
  std::uint32_t dismissed = 0;  // only dismissals that speak against the kind
};

struct LearningExample {
  std::string kind;
  std::string title;
  std::optional<std::string> note;
};

struct TitleEdit {
  std::string before;
  std::string after;
};

struct LearningProfile {
  std::vector<LearningExample> accepted_examples;   // at most 8, newest first
  std::vector<LearningExample> dismissed_examples;  // at most 8, newest first
  std::vector<TitleEdit> title_edits;               // at most 5, newest first
  std::map<std::string, SenderLearning> senders;    // by normalised address
  std::map<std::string, DomainLearning> domains;
  std::map<std::string, KindLearning> kinds;  // by kind text as stored
  std::set<std::string> muted;                // normalised
  std::set<std::string> normal;               // normalised
  std::uint32_t accepted_total = 0;
  std::uint32_t dismissed_total = 0;
};

// A profile with the learning revision and the validity window [valid_from, valid_until) it was built for.
struct LearningProfileCache {
  std::shared_ptr<const LearningProfile> profile;
  std::int64_t revision = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_until = 0;
};

struct SenderPreference {
  std::string email;
  std::uint32_t accepted = 0;
  std::uint32_t dismissed = 0;
  std::string effect;  // "skip", "more" or "fewer"
};

// Trimmed of Unicode white space and fully lower-cased; none when blank.
[[nodiscard]] std::optional<std::string> normalize_address(std::optional<std::string_view> text);

[[nodiscard]] Result<ReviewHistory> load_review_history(database::Connection& conn, std::int64_t since_ms);
[[nodiscard]] LearningProfile build_learning_profile(const ReviewHistory& history);
// Built fresh from the reviews since `now_ms` minus 90 days.
[[nodiscard]] Result<LearningProfile> load_learning_profile(database::Connection& conn, std::int64_t now_ms);
// The cached profile while the stored learning revision and `now_ms` still fit it; otherwise a fresh one,
// which replaces the cache's. On failure the cache stays as it was.
[[nodiscard]] Result<std::shared_ptr<const LearningProfile>> learning_profile_for_pass(LearningProfileCache& cache,
                                                                                      database::Connection& conn,
                                                                                      std::int64_t now_ms);

// The prompt's block on what this user treats as a to-do; empty when there were no reviews.
[[nodiscard]] std::string render_learning_block(const LearningProfile& profile);
[[nodiscard]] std::optional<SenderPreference> learned_sender_preference(const LearningProfile& profile,
                                                                        const SenderLearning& entry);
// True when the profile's learned rules skip the sender's sources: never accepted, dismissed at least
// three times, and not set to normal detection.
[[nodiscard]] bool learned_skip_applies(const LearningProfile& profile, std::string_view sender);

// Domains of public mail providers, shared by people who have nothing else in common.
[[nodiscard]] bool is_public_mail_domain(std::string_view domain);
// Whether what the user did with mail from `domain` says something of its other senders: never for a
// public mail provider, and only once at least two of its senders were reviewed. Scoring and the prompt's
// learned lines both follow it.
[[nodiscard]] bool domain_speaks_for_senders(const LearningProfile& profile, std::string_view domain);

[[nodiscard]] std::string_view kind_plural(std::optional<std::string_view> kind);

}  // namespace tavrin::memory::radar::extraction
