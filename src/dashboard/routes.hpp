#pragma once
// The dashboard's route table.

#include <memory>

#include "dashboard/state.hpp"
#include "http/server.hpp"

namespace kelvane::dashboard {

// Builds the router: the page and the JSON endpoints under /api/, one method
// and handler per path. Handlers that need the shared state get `state`.
std::shared_ptr<const http::Router> dashboard_router(StateHandle state);

}  // namespace kelvane::dashboard
