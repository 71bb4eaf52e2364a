#include "integrations/google/mod.hpp"

namespace tavrin::integrations::google {
namespace {

struct ServiceTexts {
  std::string_view name;
  std::string_view label;
  std::string_view permission;
  std::string_view scope;
};

constexpr ServiceTexts kTexts[] = {
    {"gmail", "Gmail", "read, compose, and send emails", "https://www.googleapis.com/auth/gmail.modify"},
    {"calendar", "Google Calendar", "access your calendars", "https://www.googleapis.com/auth/calendar"},
    {"drive", "Google Drive", "access your Drive files", "https://www.googleapis.com/auth/drive"},
};

const ServiceTexts& texts(GoogleService service) { return kTexts[static_cast<int>(service)]; }

}  // namespace

const std::array<GoogleServiceSpec, 3> GOOGLE_SERVICES = {{
    {"drive", "drive", "v3", "Manage files, folders, and shared drives", GoogleService::drive},
    {"gmail", "gmail", "v1", "Send, read, and manage email", GoogleService::gmail},
    {"calendar", "calendar", "v3", "Manage calendars and events", GoogleService::calendar},
}};

std::string_view google_service_name(GoogleService service) { return texts(service).name; }
std::string_view google_service_label(GoogleService service) { return texts(service).label; }
std::string_view google_permission_description(GoogleService service) { return texts(service).permission; }
std::string_view google_bundle_scope(GoogleService service) { return texts(service).scope; }

Result<GoogleServiceSpec> google_service_spec(std::string_view name) {
  for (const GoogleServiceSpec& spec : GOOGLE_SERVICES)
    if (spec.name == name) return spec;
  return fail("Unknown Google Workspace service: " + std::string(name));
}

Result<GoogleService> parse_google_service(std::string_view name) {
  for (GoogleService service : kGoogleServicesInOrder)
    if (google_service_name(service) == name) return service;
  return fail("unknown Google service: " + std::string(name));
}

std::string missing_scope_message(GoogleService service) {
  const std::string label(google_service_label(service));
  return label + " permission was not granted. Reconnect " + label +
         " in Settings > Integrations and select the permission to " +
         std::string(google_permission_description(service)) + " on Google's consent screen.";
}

}  // namespace tavrin::integrations::google
