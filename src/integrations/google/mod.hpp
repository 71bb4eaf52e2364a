// The three Google services the Workspace integration connects, each with its own authorisation: their
// names, the one scope asked for each, the Discovery coordinates of their APIs, and the counter through
// which every change of a stored connection makes a cached status stale.
//
//   TAVRIN_ASSIGN_OR_RETURN(GoogleService service, parse_google_service(argument));
//   std::string_view scope = google_bundle_scope(service);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::integrations::google {

enum class GoogleService { gmail, calendar, drive };

// In the enumeration's order: gmail, calendar, drive.
inline constexpr std::array<GoogleService, 3> kGoogleServicesInOrder = {GoogleService::gmail, GoogleService::calendar,
                                                                         GoogleService::drive};

// "gmail", "calendar", "drive".
std::string_view google_service_name(GoogleService service);
// "Gmail", "Google Calendar", "Google Drive".
std::string_view google_service_label(GoogleService service);
// What the permission allows, in the missing-scope message.
std::string_view google_permission_description(GoogleService service);
// Google's full scope identifier, compared byte for byte.
std::string_view google_bundle_scope(GoogleService service);

struct GoogleServiceSpec {
  std::string_view name;
  std::string_view discovery_name;
  std::string_view version;
  std::string_view description;
  GoogleService service;
};

// drive, gmail, calendar: the order of every walk over the services' APIs.
extern const std::array<GoogleServiceSpec, 3> GOOGLE_SERVICES;

// Exact, case-sensitive: "Unknown Google Workspace service: <name>".
[[nodiscard]] Result<GoogleServiceSpec> google_service_spec(std::string_view name);
// Exact, case-sensitive: "unknown Google service: <name>".
[[nodiscard]] Result<GoogleService> parse_google_service(std::string_view name);

std::string missing_scope_message(GoogleService service);

// Raised after every token store, connect, disconnect and forced status refresh; a cached status is served
// only while the value it was taken under is still current. One per process, held by the Google services
// record.
class GoogleStatusGeneration {
 public:
  void invalidate_google_status() noexcept { value_.fetch_add(1); }
  std::uint64_t current() const noexcept { return value_.load(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace tavrin::integrations::google
