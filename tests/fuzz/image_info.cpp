// The size of a fetched image read from its header alone (PNG, JPEG, GIF, BMP, PNM, Radiance HDR), fed
// any bytes: nothing, or a width and a height of at least one pixel each.
#include "fuzz/fuzz_target.hpp"
#include "web/image_info.hpp"

TAVRIN_FUZZ_TARGET(image_info) {
  const auto dimensions = tavrin::web::image_dimensions(tavrin::fuzz::as_text(data, size));
  if (dimensions) FUZZ_CHECK(dimensions->first > 0 && dimensions->second > 0);
  return 0;
}
