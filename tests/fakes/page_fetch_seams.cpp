#include "fakes/page_fetch_seams.hpp"

#include <atomic>

namespace tavrin {
namespace {

std::atomic<const web::PageFetchSeams*> g_seams{nullptr};

}  // namespace

// Replaces the release definition, which answers null, in every test program that links this file.
const web::PageFetchSeams* web::page_fetch_seams() { return g_seams.load(); }

test::ScopedPageFetchSeams::ScopedPageFetchSeams(web::PageFetchSeams seams)
    : seams_(std::move(seams)), previous_(g_seams.exchange(&seams_)) {}

test::ScopedPageFetchSeams::~ScopedPageFetchSeams() { g_seams.store(previous_); }

}  // namespace tavrin
