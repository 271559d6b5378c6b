// Which stage compositions the reactor can run, and whether the registered
// fleet can staff every stage of a definition.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/definition.h"

namespace zk::config {

// Finds a definition by name (ForTemplate, or a Set's Lookup).
using DefinitionLookup = std::function<std::optional<Definition>(std::string_view)>;

// Wrapped by every composition failure.
const base::Error& ErrUnsupportedComposition();

// Nil when the definition's stages are one of the shapes A, A', B or C.
base::Error SupportedCompositionWith(const Definition& d, const DefinitionLookup& lookup);

// The fleet as the satisfiability checks see it.
class Registry {
 public:
  virtual ~Registry() = default;
  // Whether one registered worker reports a tier of at least `tier` and
  // holds every capability of `caps`.
  virtual bool Satisfiable(const std::vector<std::string>& caps, int64_t tier) const = 0;
};

class CountingRegistry : public Registry {
 public:
  virtual int64_t Workers() const = 0;
};

// The capabilities that stand for a stage that names no required_caps.
struct Defaults {
  std::vector<std::string> ExecuteCaps{};
  std::vector<std::vector<std::string>> ReviewChain{};
  std::vector<std::string> ScopeCaps{};
  std::vector<std::string> LandCaps{};
};

// Every stage-and-tier the registry cannot staff, as one error each.
std::vector<base::Error> CheckDefinitionSatisfiable(const Definition& d, const Registry& registry,
                                                    const Defaults& defaults);
std::vector<base::Error> CheckSatisfiable(const Set& set, const Registry& registry, const Defaults& defaults);

// Writes the start-up report lines and returns the number of problems.
int64_t WarnUnsatisfiable(std::ostream& out, const Set& set, const CountingRegistry& registry,
                          const Defaults& defaults);

}  // namespace zk::config
