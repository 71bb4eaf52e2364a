// A failed agent run as the user and support see it: one support code for the failure, and a public
// error object {code, error_id, message} in place of the raw text, whose redacted copy is kept among the
// recent support errors for a later feedback report.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::status {

inline constexpr std::string_view kPublicSupportMessage = "The operation could not be completed.";

// One of the sixteen support codes ("backend" when nothing more specific applies). Pure; never fails.
std::string_view classify_support_error(std::string_view text);

class SupportDiagnosticStore;

// The public error of a failure; keeps the redacted failure in `store` when an account is signed in
// (error_id null otherwise). A failure that already is a public error comes back as it was, and nothing
// is kept.
nlohmann::ordered_json public_support_error(SupportDiagnosticStore& store, std::string_view thread_id,
                                            std::string_view failure);

}  // namespace tavrin::status
