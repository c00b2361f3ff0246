// Builds without an HTTP library (the Windows cross build) keep `create` and
// drop `serve`.
#include <cstdio>

#include "serve.hpp"

namespace sim {

int run_serve() {
  std::fprintf(stderr, "Error: serve is not available in this build of the stand-in\n");
  return 1;
}

}  // namespace sim
