#pragma once
// How many threads this process has right now, those that a sanitizer's or
// the system's runtime started included (one definition per platform).

#include <cstddef>

namespace kelvane::testing {

std::size_t thread_count();

}  // namespace kelvane::testing
