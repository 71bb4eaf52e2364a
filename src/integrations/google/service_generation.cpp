#include "integrations/google/service_generation.hpp"

#include <atomic>

namespace tavrin::integrations::google {
namespace {

std::atomic<std::uint64_t> g_gmail{0};
std::atomic<std::uint64_t> g_calendar{0};

std::atomic<std::uint64_t>& counter(GoogleService service) {
  return service == GoogleService::gmail ? g_gmail : g_calendar;
}

}  // namespace

std::uint64_t google_service_generation(GoogleService service) { return counter(service).load(); }

void bump_google_service_generation(GoogleService service) { counter(service).fetch_add(1); }

}  // namespace tavrin::integrations::google
