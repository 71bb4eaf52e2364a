#include "integrations/google/service_generation.hpp"

namespace tavrin::integrations::google {

std::uint64_t GoogleServiceGenerations::current(GoogleService service) const {
  if (service == GoogleService::drive) return 0;
  return service == GoogleService::gmail ? gmail_.load() : calendar_.load();
}

void GoogleServiceGenerations::bump(GoogleService service) {
  if (service == GoogleService::drive) return;
  (service == GoogleService::gmail ? gmail_ : calendar_).fetch_add(1);
}

}  // namespace tavrin::integrations::google
