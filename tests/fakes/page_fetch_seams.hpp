// The page fetch's test-only switches (loopback allowed, a resolver of the test's own, an extra trusted
// certificate, the program that runs the extraction workers) for the life of an object. Linking this
// file is what gives a test program the switches at all.
//
//   test::ScopedPageFetchSeams seams({.allow_loopback = true, .extra_ca_pem = server.certificate_pem()});
#pragma once

#include "web/fetch.hpp"

namespace tavrin::test {

class ScopedPageFetchSeams {
 public:
  explicit ScopedPageFetchSeams(web::PageFetchSeams seams);
  ~ScopedPageFetchSeams();
  ScopedPageFetchSeams(const ScopedPageFetchSeams&) = delete;
  ScopedPageFetchSeams& operator=(const ScopedPageFetchSeams&) = delete;

 private:
  web::PageFetchSeams seams_;
  const web::PageFetchSeams* previous_;
};

}  // namespace tavrin::test
