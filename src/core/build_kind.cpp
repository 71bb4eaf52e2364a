#include "core/build_kind.hpp"

namespace tavrin {

BuildKind compiled_build_kind() {
#ifdef TAVRIN_RELEASE_BUILD
  return BuildKind::release;
#else
  return BuildKind::development;
#endif
}

}  // namespace tavrin
