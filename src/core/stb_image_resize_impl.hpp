// The stb image resizer compiled into the including file as a private copy, as core/stb_image_write_impl.hpp
// does for the writer. Include it in place of <stb/stb_image_resize.h>.
#pragma once

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop
