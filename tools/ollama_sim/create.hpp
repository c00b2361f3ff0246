#pragma once
// `ollama create NAME -f FILE`: reads the Modelfile on the client side as the
// real command does, then registers the derived model in the state folder.
// Progress goes to standard error with the command's terminal control
// sequences; standard output stays empty. Exit status 0 or 1.

#include <string>
#include <vector>

namespace sim {

// `args` are the words after "create".
int run_create(const std::vector<std::string>& args);

}  // namespace sim
