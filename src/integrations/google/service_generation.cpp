#include "integrations/google/service_generation.hpp"

#include <atomic>

namespace tavrin::integrations::google {
namespace {

std::atomic<std::uint64_t> g_gmail{0};
std::atomic<std::uint64_t> g_calendar{0};

std::atomic<std::uint64_t>* counter(GoogleService service) {
  if (service == GoogleService::drive) return nullptr;
  return service == GoogleService::gmail ? &g_gmail : &g_calendar;
}

}  // namespace

std::uint64_t google_service_generation(GoogleService service) {
  auto* value = counter(service);
  return value ? value->load() : 0;
}

void bump_google_service_generation(GoogleService service) {
  if (auto* value = counter(service)) value->fetch_add(1);
}

}  // namespace tavrin::integrations::google
