#include "core/user_error.hpp"

#include "core/ascii.hpp"
#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <span>

namespace tavrin {

namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' || c == ':' ||
         c == '[' || c == ']';
}

std::string host_at(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_host_char(text[end])) ++end;
  std::string host(text.substr(from, end - from));
  while (!host.empty() && (host.back() == '.' || host.back() == ':')) host.pop_back();
  return host;
}

// The text before the low-level part, ready to take a sentence: "Invalid google.json: ".
std::string context_before(std::string_view raw, std::size_t at) {
  std::string_view head = raw.substr(0, at);
  while (!head.empty() && (head.back() == ' ' || head.back() == ':' || head.back() == '(' || head.back() == '"')) {
    head.remove_suffix(1);
  }
  if (head.empty()) return {};
  return std::string(head) + ": ";
}

struct Found {
  std::size_t at = std::string_view::npos;
  std::string sentence;
};

// "app sqlite call: Error("…")": the database thread's wrapper around a closure's own failure.
std::optional<std::string> unwrapped_database_call(std::string_view raw) {
  constexpr std::string_view kWrapper = "app sqlite call: Error(\"";
  const std::size_t at = raw.find(kWrapper);
  if (at == std::string_view::npos || !raw.ends_with("\")")) return std::nullopt;
  std::string_view inner = raw.substr(at + kWrapper.size());
  inner.remove_suffix(2);
  // The closure's message stands inside as it was written.
  return std::string(raw.substr(0, at)) + std::string(inner);
}

std::optional<Found> json_failure(std::string_view raw) {
  const std::size_t at = raw.find("[json.exception.");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = raw.substr(at);
  if (rest.starts_with("[json.exception.parse_error")) {
    const bool cut = rest.find("unexpected end of input") != std::string_view::npos;
    return Found{at, cut ? "the text is empty or ends too soon to be JSON" : "the text is not valid JSON"};
  }
  if (rest.starts_with("[json.exception.type_error")) return Found{at, "a value in it has the wrong type"};
  if (rest.starts_with("[json.exception.out_of_range")) return Found{at, "a value it needs is missing"};
  return Found{at, "it could not be read as JSON"};
}

struct Needle {
  std::string_view text;  // lower case
  std::string_view words;
};

// curl's and the socket layer's texts, as they begin.
constexpr std::array kNetwork = {
    Needle{"could not resolve host", "its address could not be found"},
    Needle{"couldn't resolve host", "its address could not be found"},
    Needle{"failed to connect to", "refused the connection"},
    Needle{"couldn't connect to server", "refused the connection"},
    Needle{"connection refused", "refused the connection"},
    Needle{"ssl certificate problem", "its certificate could not be verified"},
    Needle{"ssl peer certificate", "its certificate could not be verified"},
    Needle{"timeout was reached", "did not answer in time"},
    Needle{"operation timed out", "did not answer in time"},
    Needle{"connection reset by peer", "closed the connection"},
    Needle{"network is unreachable", "could not be reached: the network is unreachable"},
    // Node's socket errors, as a sidecar reports them.
    Needle{"enotfound", "its address could not be found"},
    Needle{"eai_again", "its address could not be found"},
    Needle{"econnrefused", "refused the connection"},
    Needle{"etimedout", "did not answer in time"},
    Needle{"econnreset", "closed the connection"},
};

std::optional<std::pair<std::size_t, const Needle*>> network_needle(std::string_view raw) {
  const std::string lower = ascii_lower(raw);
  std::optional<std::pair<std::size_t, const Needle*>> first;
  for (const Needle& needle : kNetwork) {
    const std::size_t at = lower.find(needle.text);
    if (at != std::string::npos && (!first || at < first->first)) first = std::pair{at, &needle};
  }
  return first;
}

std::optional<Found> network_failure(std::string_view raw) {
  auto needle = network_needle(raw);
  if (!needle) return std::nullopt;
  const std::optional<std::string> host = failure_host(raw);
  std::string subject = host ? *host : std::string("The server");
  const std::string_view words = needle->second->words;
  std::string sentence = subject + (words.starts_with("its") ? " could not be reached: " : " ") + std::string(words);
  sentence += ". Check your internet connection";
  if (host) sentence += " and that " + *host + " is the right address";
  sentence += ", then try again";
  // The sentence names the failure; the context before it names the step.
  return Found{needle->first, std::move(sentence)};
}

struct Phrase {
  std::string_view text;  // as the library writes it
  std::string_view sentence;
};

constexpr std::array kDatabase = {
    Phrase{"database is locked", "the database is busy with another task; try again in a moment"},
    Phrase{"database table is locked", "the database is busy with another task; try again in a moment"},
    Phrase{"database disk image is malformed",
           "the database file is damaged; restart Tavrin, and if this keeps happening restore it from a backup"},
    Phrase{"file is not a database",
           "the database file is damaged or was written with another key; restart Tavrin, and if this keeps "
           "happening sign in again"},
    Phrase{"attempt to write a readonly database",
           "the database cannot be written; check that Tavrin's data folder is writable"},
    Phrase{"unable to open database file",
           "the database file could not be opened; check that Tavrin's data folder exists and is writable"},
    Phrase{"database or disk is full", "the disk is full; free some space and try again"},
    Phrase{"no such table", "the database is missing part of its structure; restart Tavrin to bring it up to date"},
    Phrase{"no such column", "the database is missing part of its structure; restart Tavrin to bring it up to date"},
};

constexpr std::array kFiles = {
    Phrase{"No such file or directory", "the file or folder does not exist"},
    Phrase{"Permission denied", "permission was denied; check the file's owner and permissions"},
    // What the system says of a file made immutable (chattr +i) or append-only, even to its owner and root.
    Phrase{"Operation not permitted",
           "the change was not permitted; check the file's and its folder's owner, permissions and attributes "
           "(lsattr)"},
    Phrase{"No space left on device", "the disk is full; free some space and try again"},
    Phrase{"Read-only file system", "the disk is read-only"},
    Phrase{"Is a directory", "a folder stands where a file was expected"},
    Phrase{"Not a directory", "a file stands where a folder was expected"},
};

std::optional<Found> phrase_failure(std::string_view raw, std::span<const Phrase> phrases) {
  std::optional<Found> first;
  for (const Phrase& phrase : phrases) {
    const std::size_t at = raw.find(phrase.text);
    if (at != std::string_view::npos && (!first || at < first->at)) first = Found{at, std::string(phrase.sentence)};
  }
  return first;
}

// A file-system failure names its path: "filesystem error: cannot open: No such file or directory [p]".
std::optional<Found> file_failure(std::string_view raw) {
  auto found = phrase_failure(raw, kFiles);
  if (!found) return std::nullopt;
  const std::size_t open = raw.find('[', found->at);
  const std::size_t close = open == std::string_view::npos ? open : raw.find(']', open);
  if (close != std::string_view::npos) {
    found->sentence = std::string(raw.substr(open + 1, close - open - 1)) + ": " + found->sentence;
  }
  const std::size_t fs = raw.find("filesystem error: ");
  if (fs != std::string_view::npos && fs < found->at) found->at = fs;
  return found;
}

}  // namespace

std::optional<std::string> failure_host(std::string_view raw) {
  const std::string lower = ascii_lower(raw);
  for (std::string_view lead :
       {"resolve host: ", "resolve host '", "failed to connect to ", "resolve proxy: ", "enotfound ", "eai_again "}) {
    const std::size_t at = lower.find(lead);
    if (at == std::string::npos) continue;
    std::string host = host_at(raw, at + lead.size());
    if (!host.empty()) return host;
  }
  for (std::string_view scheme : {"https://", "http://"}) {
    const std::size_t at = lower.find(scheme);
    if (at == std::string::npos) continue;
    std::size_t from = at + scheme.size();
    // user information is never shown
    const std::size_t slash = raw.find_first_of("/ \"'", from);
    const std::size_t sign = raw.find('@', from);
    if (sign != std::string_view::npos && (slash == std::string_view::npos || sign < slash)) from = sign + 1;
    std::string host = host_at(raw, from);
    const std::size_t port = host.rfind(':');
    if (port != std::string::npos && host.find(']') == std::string::npos) host.resize(port);
    if (!host.empty()) return host;
  }
  return std::nullopt;
}

std::optional<std::string> network_failure_words(std::string_view raw) {
  auto needle = network_needle(raw);
  if (!needle) return std::nullopt;
  return std::string(needle->second->words);
}

std::string user_error_text(std::string_view raw) {
  std::string text(raw);
  if (auto unwrapped = unwrapped_database_call(text)) text = std::move(*unwrapped);

  const std::array<std::function<std::optional<Found>(std::string_view)>, 4> readers = {
      json_failure,
      network_failure,
      [](std::string_view t) { return phrase_failure(t, kDatabase); },
      file_failure,
  };
  std::optional<Found> first;
  for (const auto& reader : readers) {
    auto found = reader(text);
    if (found && (!first || found->at < first->at)) first = std::move(found);
  }
  if (!first) return text;
  std::string out = context_before(text, first->at);
  std::string sentence = std::move(first->sentence);
  if (out.empty() && !sentence.empty()) {
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  }
  out += sentence;
  if (!out.ends_with('.')) out += '.';
  return out;
}

}  // namespace tavrin
