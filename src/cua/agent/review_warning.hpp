// What a synthesis leaves for the user to review when part of its work fell back to a weaker form: an
// application's actions kept as recorded, a document typed back verbatim, a goal that could not be
// checked, a requirement of the user's explanation that no step implements. The list travels with the
// preview (`warnings`), each warning an object whose `kind` names it.
//
//   to_json(ReviewWarning{StepsKeptAsRecorded{"mousepad"}});
//   // {"kind":"stepsKeptAsRecorded","app":"mousepad"}
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

struct StepsKeptAsRecorded {
  std::string app{};
  friend bool operator==(const StepsKeptAsRecorded&, const StepsKeptAsRecorded&) = default;
};
struct DocumentTypedVerbatim {
  std::string app{};
  friend bool operator==(const DocumentTypedVerbatim&, const DocumentTypedVerbatim&) = default;
};
struct IntentUnverified {
  friend bool operator==(const IntentUnverified&, const IntentUnverified&) = default;
};
struct Unresolved {
  std::string requirement{};
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

using ReviewWarning = std::variant<StepsKeptAsRecorded, DocumentTypedVerbatim, IntentUnverified, Unresolved>;

// {"kind": "<tag>", <the variant's member>}, `kind` first.
nlohmann::ordered_json to_json(const ReviewWarning& warning);
// Members in any order; the variant's member is required; an unknown `kind` names the four tags.
[[nodiscard]] Result<ReviewWarning> review_warning_from_json(const nlohmann::ordered_json& value);

}  // namespace tavrin::cua
