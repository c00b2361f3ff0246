#pragma once
// The only state the dashboard's handlers share.

#include <memory>
#include <string>

namespace kelvane::dashboard {

struct DashboardState {
  // The --ollama value unchanged; each client made from it drops a trailing
  // "/" on its own.
  std::string base_url;
};

// Read-only and shared by every handler for the life of the server.
using StateHandle = std::shared_ptr<const DashboardState>;

}  // namespace kelvane::dashboard
