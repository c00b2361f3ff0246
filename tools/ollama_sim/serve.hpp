#pragma once
// `ollama serve`: the HTTP API on OLLAMA_HOST until the process is stopped.

namespace sim {

// Runs the server; returns the process exit status.
int run_serve();

}  // namespace sim
