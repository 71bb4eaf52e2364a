// A C library's object owned by a std::unique_ptr and freed by that library's own function.
//
//   using Surface = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
#pragma once

namespace tavrin {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

}  // namespace tavrin
