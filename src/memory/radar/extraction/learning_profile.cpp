#include "memory/radar/extraction/learning_profile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/text.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/todos/learning.hpp"
#include "memory/radar/todos/store.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using database::collect_rows;
using database::Connection;
using database::RowReader;

constexpr std::size_t kMaxAcceptedExamples = 8;
constexpr std::size_t kMaxDismissedExamples = 8;
constexpr std::size_t kMaxTitleEdits = 5;
constexpr std::size_t kMaxSenderLines = 12;
constexpr std::size_t kMaxDomainLines = 4;
constexpr std::size_t kMaxBlockChars = 1'500;
constexpr std::size_t kMinCutOffset = 750;

Result<std::vector<std::string>> texts_of(Connection& conn, std::string_view sql) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  return collect_rows<std::string>(statement, [](RowReader& row) { return row.text(0); });
}

// The text after the first "@", lower-cased; none without one or with nothing after it.
std::optional<std::string> domain_of(const std::string& sender) {
  const std::size_t at = sender.find('@');
  if (at == std::string::npos || at + 1 == sender.size()) return std::nullopt;
  return unicode_lowercase(std::string_view(sender).substr(at + 1));
}

// The name with the highest count; ties go to the name that sorts last.
std::optional<std::string> top_entry(const CountMap& counts) {
  const CountMap::value_type* top = nullptr;
  for (const auto& entry : counts) {
    if (!top || entry.second >= top->second) top = &entry;
  }
  return top ? std::optional<std::string>(top->first) : std::nullopt;
}

std::string top_kind_plural(const CountMap& counts) {
  std::optional<std::string> kind = top_entry(counts);
  return std::string(kind_plural(kind ? std::optional<std::string_view>(*kind) : std::nullopt));
}

std::string example_text(const LearningExample& example) {
  std::string title = collapse_whitespace(example.title);
  std::replace(title.begin(), title.end(), '"', '\'');
  std::string out = "[" + collapse_whitespace(example.kind) + "] \"" + title + "\"";
  if (example.note) out += " (" + collapse_whitespace(*example.note) + ")";
  return out;
}

template <class Item, class Render>
std::string joined(const std::vector<Item>& items, Render render) {
  std::string out;
  for (const Item& item : items) {
    if (!out.empty()) out += "; ";
    out += render(item);
  }
  return out;
}

// Below a quarter accepted: the dismissal line; above three quarters: the acceptance line.
template <class Entry>
std::optional<std::string> learning_line(const Entry& entry, std::string_view who, std::string_view reason) {
  const std::uint64_t total = std::uint64_t{entry.accepted} + entry.dismissed;
  if (total < 3) return std::nullopt;
  const double share = static_cast<double>(entry.accepted) / static_cast<double>(total);
  if (share < 0.25) {
    return top_kind_plural(entry.dismissed_kinds) + " from " + std::string(who) + " are dismissed" +
           std::string(reason) + "; do not extract them";
  }
  if (share > 0.75) return top_kind_plural(entry.accepted_kinds) + " from " + std::string(who) + " are always accepted";
  return std::nullopt;
}

// The first `max_chars` characters; then, when the last line break kept lies past byte 750, the text
// before it, so that no line ends half-way.
std::string cut_block(std::string text) {
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size() && chars < kMaxBlockChars) {
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length)) length = 1;
    pos += length;
    ++chars;
  }
  if (pos >= text.size()) return text;
  text.resize(pos);
  const std::size_t newline = text.rfind('\n');
  if (newline != std::string::npos && newline > kMinCutOffset) text.resize(newline);
  return text;
}

bool unmuted_after(const ReviewHistory& history, const std::optional<std::string>& address, std::int64_t learning_id) {
  if (!address) return false;
  auto found = history.unmuted.find(*address);
  return found != history.unmuted.end() && found->second >= learning_id;
}

}  // namespace

std::optional<std::string> normalize_address(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string normal = todos::sender_normal_form(*text);
  if (normal.empty()) return std::nullopt;
  return normal;
}

bool is_public_mail_domain(std::string_view domain) {
  static constexpr std::string_view kPublic[] = {
      "gmail.com",      "googlemail.com", "outlook.com", "hotmail.com", "hotmail.co.uk", "live.com",   "msn.com",
      "yahoo.com",      "yahoo.co.uk",    "ymail.com",   "aol.com",     "icloud.com",    "me.com",     "mac.com",
      "proton.me",      "protonmail.com", "pm.me",       "gmx.com",     "gmx.de",        "gmx.net",    "web.de",
      "mail.com",       "zoho.com",       "yandex.com",  "yandex.ru",   "mail.ru",       "qq.com",     "163.com",
      "126.com",        "fastmail.com",   "tutanota.com", "hey.com",    "orange.fr",     "free.fr",    "laposte.net",
      "t-online.de",    "libero.it",      "seznam.cz",   "wp.pl",       "o2.pl",         "naver.com",  "daum.net",
  };
  for (std::string_view known : kPublic) {
    if (domain == known) return true;
  }
  return false;
}

bool domain_speaks_for_senders(const LearningProfile& profile, std::string_view domain) {
  if (is_public_mail_domain(domain)) return false;
  std::size_t reviewed = 0;
  for (const auto& [address, learned] : profile.senders) {
    const std::size_t at = address.find('@');
    if (at != std::string::npos && std::string_view(address).substr(at + 1) == domain &&
        learned.accepted + learned.dismissed > 0 && ++reviewed >= 2) {
      return true;
    }
  }
  return false;
}

std::string_view kind_plural(std::optional<std::string_view> kind) {
  if (kind == "ask") return "asks";
  if (kind == "bill") return "bills";
  if (kind == "deadline") return "deadlines";
  if (kind == "commitment") return "commitments";
  return "items";
}

Result<ReviewHistory> load_review_history(Connection& conn, std::int64_t since_ms) {
  ReviewHistory history;
  TAVRIN_ASSIGN_OR_RETURN(history.muted, texts_of(conn, "SELECT sender_email FROM radar_todo_mutes WHERE mode = 'mute'"));
  TAVRIN_ASSIGN_OR_RETURN(auto normal, texts_of(conn, "SELECT sender_email FROM radar_todo_mutes WHERE mode = 'normal'"));
  history.normal = std::set<std::string>(normal.begin(), normal.end());

  TAVRIN_ASSIGN_OR_RETURN(
      auto unmutes,
      conn.prepare("SELECT lower(trim(sender_email)), MAX(id) FROM radar_todo_feedback WHERE action = 'unmute' AND "
                   "sender_email IS NOT NULL GROUP BY lower(trim(sender_email))"));
  using Unmute = std::pair<std::string, std::int64_t>;
  TAVRIN_ASSIGN_OR_RETURN(auto unmuted, collect_rows<Unmute>(unmutes, [](RowReader& row) {
                            return Unmute{row.text(0), row.int64(1)};
                          }));
  history.unmuted = std::map<std::string, std::int64_t>(unmuted.begin(), unmuted.end());

  TAVRIN_ASSIGN_OR_RETURN(
      auto reviews,
      conn.prepare("SELECT COALESCE(f.learning_id, f.id), f.action, f.reason, f.detail, COALESCE(f.title, t.title), "
                   "COALESCE(f.kind, t.kind), COALESCE(f.person_name, t.person_name), COALESCE(f.person_email, "
                   "t.person_email), COALESCE(f.source_kind, t.source_kind), f.sender_email, t.source_id, t.thread_id, "
                   "f.at FROM radar_todo_feedback f LEFT JOIN radar_todos t ON t.id = f.todo_id WHERE f.at >= ?1 AND "
                   "f.action IN ('accept', 'edit_accept', 'dismiss') AND COALESCE(f.title, t.title) IS NOT NULL AND "
                   "COALESCE(f.kind, t.kind) IS NOT NULL ORDER BY f.at DESC, f.id DESC"));
  TAVRIN_RETURN_IF_ERROR(reviews.bind(1, since_ms));
  struct Read {
    ReviewRow row;
    std::optional<std::string> source_id;
    std::optional<std::string> thread_id;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto read, collect_rows<Read>(reviews, [](RowReader& r) {
                            Read out;
                            out.row.learning_id = r.int64(0);
                            out.row.action = r.text(1);
                            out.row.reason = r.optional_text(2);
                            out.row.detail = r.optional_text(3);
                            out.row.title = r.text(4);
                            out.row.kind = r.text(5);
                            out.row.person_name = r.optional_text(6);
                            out.row.person_email = r.optional_text(7);
                            out.row.source_kind = r.optional_text(8);
                            out.row.sender_email = r.optional_text(9);
                            out.source_id = r.optional_text(10);
                            out.thread_id = r.optional_text(11);
                            out.row.at = r.int64(12);
                            return out;
                          }));
  history.rows.reserve(read.size());
  for (Read& entry : read) {
    if (!entry.row.sender_email && entry.row.source_kind == "message") {
      TAVRIN_ASSIGN_OR_RETURN(entry.row.sender_email,
                              todos::source_sender_email(conn, entry.thread_id, entry.source_id));
    }
    history.rows.push_back(std::move(entry.row));
  }
  return history;
}

LearningProfile build_learning_profile(const ReviewHistory& history) {
  LearningProfile profile;
  for (const std::string& address : history.normal) {
    if (auto normal = normalize_address(address)) profile.normal.insert(*normal);
  }
  for (const std::string& address : history.muted) {
    if (auto muted = normalize_address(address)) profile.muted.insert(*muted);
  }

  for (const ReviewRow& row : history.rows) {
    const bool accepting = row.action == "accept" || row.action == "edit_accept";
    const bool dismissing = row.action == "dismiss";
    auto count_total = [&] {
      if (accepting) ++profile.accepted_total;
      if (dismissing) ++profile.dismissed_total;
    };
    const std::optional<std::string> person = normalize_address(row.person_email);
    // A blank stored sender counts as none, so the person's address stands in for it.
    std::optional<std::string> sender = normalize_address(row.sender_email);
    if (!sender) sender = person;
    count_total();
    if (unmuted_after(history, sender, row.learning_id) || unmuted_after(history, person, row.learning_id)) continue;

    const bool signal = dismissing && row.reason != "not_mine" && row.reason != "already_done";
    if (sender && profile.normal.contains(*sender)) continue;

    KindLearning& kind = profile.kinds[row.kind];
    if (accepting) ++kind.accepted;
    if (signal) ++kind.dismissed;

    if (row.source_kind == "message" && sender && (accepting || signal)) {
      SenderLearning& learned = profile.senders[*sender];
      learned.sender = *sender;
      std::optional<std::string> domain = domain_of(*sender);
      DomainLearning* by_domain = nullptr;
      if (domain) {
        by_domain = &profile.domains[*domain];
        by_domain->domain = *domain;
      }
      if (accepting) {
        ++learned.accepted;
        ++learned.accepted_kinds[row.kind];
        if (by_domain) {
          ++by_domain->accepted;
          ++by_domain->accepted_kinds[row.kind];
        }
      } else {
        ++learned.dismissed;
        ++learned.dismissed_kinds[row.kind];
        if (row.reason) ++learned.dismiss_reasons[*row.reason];
        if (by_domain) {
          ++by_domain->dismissed;
          ++by_domain->dismissed_kinds[row.kind];
        }
      }
    }

    if (accepting && profile.accepted_examples.size() < kMaxAcceptedExamples) {
      profile.accepted_examples.push_back({row.kind, row.title, row.person_name ? row.person_name : row.person_email});
    }
    if (dismissing && row.reason != "already_done" && profile.dismissed_examples.size() < kMaxDismissedExamples) {
      profile.dismissed_examples.push_back({row.kind, row.title, row.reason});
    }
    if (row.action == "edit_accept" && row.detail && *row.detail != row.title &&
        profile.title_edits.size() < kMaxTitleEdits) {
      profile.title_edits.push_back({*row.detail, row.title});
    }
  }
  return profile;
}

Result<LearningProfile> load_learning_profile(Connection& conn, std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(ReviewHistory history, load_review_history(conn, now_ms - kLearningWindowMs));
  return build_learning_profile(history);
}

Result<std::shared_ptr<const LearningProfile>> learning_profile_for_pass(LearningProfileCache& cache, Connection& conn,
                                                                        std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("SELECT CAST(value AS INTEGER) FROM radar_meta WHERE key = 'todos.learning_revision'"));
  TAVRIN_ASSIGN_OR_RETURN(auto stored, database::first_row<std::int64_t>(
                                           statement, [](RowReader& row) { return row.int64(0); }));
  if (!stored) return std::unexpected(Error("query returned no rows"));
  const std::int64_t revision = *stored;
  if (cache.profile && cache.revision == revision && cache.valid_from <= now_ms && now_ms < cache.valid_until) {
    return cache.profile;
  }

  TAVRIN_ASSIGN_OR_RETURN(ReviewHistory history, load_review_history(conn, now_ms - kLearningWindowMs));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t valid_until = kMax;
  for (const ReviewRow& row : history.rows) {
    // The moment the row leaves the window; saturating.
    const std::int64_t leaves = row.at > kMax - (kLearningWindowMs + 1) ? kMax : row.at + kLearningWindowMs + 1;
    valid_until = std::min(valid_until, leaves);
  }
  auto profile = std::make_shared<const LearningProfile>(build_learning_profile(history));
  cache = LearningProfileCache{profile, revision, now_ms, valid_until};
  return std::shared_ptr<const LearningProfile>(profile);
}

std::string render_learning_block(const LearningProfile& profile) {
  if (profile.accepted_total == 0 && profile.dismissed_total == 0) return {};
  std::vector<std::string> lines{"What this user treats as a to-do:"};
  if (!profile.accepted_examples.empty()) lines.push_back("Accepted: " + joined(profile.accepted_examples, example_text));
  if (!profile.dismissed_examples.empty()) {
    lines.push_back("Dismissed: " + joined(profile.dismissed_examples, example_text));
  }
  if (!profile.title_edits.empty()) {
    lines.push_back("Prefers titles like " + joined(profile.title_edits, [](const TitleEdit& edit) {
                      return "\"" + collapse_whitespace(edit.before) + "\" \u2192 \"" + collapse_whitespace(edit.after) +
                             "\"";
                    }));
  }
  std::size_t sender_lines = 0;
  for (const auto& [address, entry] : profile.senders) {
    if (sender_lines == kMaxSenderLines) break;
    std::string reason;
    if (std::optional<std::string> top = top_entry(entry.dismiss_reasons)) {
      reason = collapse_whitespace(*top);
      std::replace(reason.begin(), reason.end(), '_', ' ');
      reason = " as " + reason;
    }
    if (auto line = learning_line(entry, collapse_whitespace(entry.sender), reason)) {
      lines.push_back(std::move(*line));
      ++sender_lines;
    }
  }
  std::size_t domain_lines = 0;
  for (const auto& [domain, entry] : profile.domains) {
    if (domain_lines == kMaxDomainLines) break;
    if (!domain_speaks_for_senders(profile, domain)) continue;
    if (auto line = learning_line(entry, domain, "")) {
      lines.push_back(std::move(*line));
      ++domain_lines;
    }
  }
  std::string block;
  for (const std::string& line : lines) {
    if (!block.empty()) block += '\n';
    block += line;
  }
  return cut_block(std::move(block));
}

std::optional<SenderPreference> learned_sender_preference(const LearningProfile& profile, const SenderLearning& entry) {
  if (profile.muted.contains(entry.sender)) return std::nullopt;
  if (auto normal = normalize_address(entry.sender); normal && profile.normal.contains(*normal)) return std::nullopt;
  const std::uint32_t a = entry.accepted;
  const std::uint32_t d = entry.dismissed;
  std::string effect;
  if (a == 0 && d >= 3) {
    effect = "skip";
  } else if (std::uint64_t{a} + d < 3) {
    return std::nullopt;
  } else {
    const double share = static_cast<double>(a) / static_cast<double>(std::uint64_t{a} + d);
    if (share > 0.75) {
      effect = "more";
    } else if (share < 0.25) {
      effect = "fewer";
    } else {
      return std::nullopt;
    }
  }
  return SenderPreference{entry.sender, a, d, std::move(effect)};
}

bool learned_skip_applies(const LearningProfile& profile, std::string_view sender) {
  std::optional<std::string> normal = normalize_address(sender);
  if (!normal || profile.normal.contains(*normal)) return false;
  auto found = profile.senders.find(*normal);
  return found != profile.senders.end() && found->second.accepted == 0 && found->second.dismissed >= 3;
}

}  // namespace tavrin::memory::radar::extraction
