/*
 * Decides whether a task counts as an execute stage and whether its pinned model may be
 * dispatched. For the egress verdict, the context refs yield a model name, the name yields a
 * reason it is hosted, and that reason is weighed against the worker's endpoints. The resulting
 * pair holds a refusal first and a note second; both are empty when no hosted model is pinned.
 */
#include "wire/task.h"

#include "base/format.h"
#include "base/text.h"

namespace zk::wire {

bool Task::IsExecuteRow() const { return Type == "execute" || Contains(RequiredCaps, "can-execute"); }

std::string HostedModelName(std::string_view model) {
  std::string m = base::ToLower(base::TrimSpace(model));
  std::string name = m, tag;
  bool tagged = false;
  // A colon with a slash after it belongs to a registry port, so "registry:5000/team/model-cloud"
  // stays whole and is judged by its name.
  if (size_t colon = m.rfind(':'); colon != std::string::npos && m.find('/', colon + 1) == std::string::npos) {
    tag = m.substr(colon + 1);
    name = m.substr(0, colon);
    tagged = true;
  }
  if (tagged && tag == "cloud") return "its tag is \":cloud\", which marks Ollama's hosted catalogue";
  if (tagged && tag.ends_with("-cloud")) return "its tag \"" + tag + "\" ends in \"" + "-cloud" + "\"";
  if (name.ends_with("-cloud")) return "its name ends in \"-cloud\"";
  return "";
}

std::string TaskModel(const StrList& context_refs) {
  std::string model;
  for (const std::string& ref : context_refs) {
    // Later refs overwrite earlier ones, so a trailing blank "model=" clears the pin.
    if (ref.starts_with("model=")) model = base::TrimSpace(std::string_view(ref).substr(6));
  }
  return model;
}

std::pair<std::string, std::string> DispatchEgress::TaskModelEgress(const StrList& context_refs) const {
  std::string model = TaskModel(context_refs);
  if (model.empty()) return {};
  std::string why = HostedModelName(model);
  if (why.empty()) return {};
  if (!Local) return {Reason, ""};
  if (!NotMarkedNotHosted.empty())
    return {base::Sprintf("the task pins model %q, which is hosted by default (%s), and endpoint(s) %s are not marked "
                          "not hosted by an operator, so the runner would send the prompt to a hosted model",
                          model, why, base::JoinStrings(NotMarkedNotHosted, ", ")),
            ""};
  return {"", base::Sprintf("the task pins model %q, which is hosted by default (%s); allowed only because an "
                            "operator marked every linked endpoint NOT hosted",
                            model, why)};
}

}  // namespace zk::wire
