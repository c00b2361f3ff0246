#pragma once
// The models the server knows: those of the machine description plus those
// `ollama create` registered in the state folder. Re-read on every request, so a
// model created while the server runs shows up at once, as with the real one.

#include <cstdint>
#include <string>
#include <vector>

#include "machine.hpp"

namespace sim {

struct InstalledModel {
  ModelFacts facts;             // facts of the weights (a derived model shares its source's)
  std::string parent_model;   // the FROM name of a derived model, empty for a pulled one
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();  // Modelfile parameters in force
  std::string system;
  bool derived = false;
};

class Registry {
 public:
  // The description's models plus the created ones; a created model of the same
  // name as a described one replaces it.
  static Registry load(const Machine& machine);

  const InstalledModel* find(const std::string& name) const;  // exact name after normalisation
  // All models, newest modified_at first, as /api/tags lists them.
  std::vector<const InstalledModel*> newest_first() const;

 private:
  std::vector<InstalledModel> models_;
};

// num_ctx a derived model's Modelfile sets, if any.
std::optional<unsigned> parameter_num_ctx(const InstalledModel& m);

// Registers (or replaces) a derived model in the state folder. Throws
// std::runtime_error when the folder cannot be written.
void register_created_model(const nlohmann::json& entry);

}  // namespace sim
