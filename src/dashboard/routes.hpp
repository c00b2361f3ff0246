#pragma once
// The dashboard's route table.

#include <memory>

#include "dashboard/state.hpp"
#include "http/server.hpp"

namespace kelvane::dashboard {

// GET /, GET /api/models, GET /api/proxy, POST /api/profile, POST /api/deep,
// POST /api/apply, each bound to its one method and handler, with `state`
// handed to the handlers that read it.
std::shared_ptr<const http::Router> dashboard_router(StateHandle state);

}  // namespace kelvane::dashboard
