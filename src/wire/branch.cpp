/*
 * Turns free text into branch names and checks finished ones. ProvisionalBranch prefers a
 * "continue=" value, which it only trims; failing that, it passes the worker name through
 * SanitizeRefComponent and builds the default name. ValidateBranchName alters nothing and stops at
 * the first rule broken. Sanitiser and validator each spell out the forbidden characters and
 * sequences, so a rule added to the validator needs its counterpart in the sanitiser.
 */
#include "wire/branch.h"

#include "base/format.h"
#include "base/text.h"

namespace zk::wire {

using base::Errorf;
using base::Fail;

namespace {

// Matches what ValidateBranchName refuses character by character, plus "/", since the sanitised
// text must stay a single component.
bool isRefSeparator(char32_t r) {
  switch (r) {
    case ' ':
    case '/':
    case ':':
    case '~':
    case '^':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      return r < 0x20 || r == 0x7f;
  }
}

// One pass, left to right, without rescanning what it wrote: ".." to "-" turns "a...b" into
// "a-.b". An empty from would match at every position and never end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string SanitizeRefComponent(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    if (isRefSeparator(d.Rune)) {
      out.push_back('-');
    } else {
      base::AppendRune(out, d.Rune);
    }
    s.remove_prefix(d.Size);
  }
  replaceAll(out, "@{", "-");
  while (out.find("..") != std::string::npos) replaceAll(out, "..", "-");
  // Repeats until a pass changes nothing. "-.x.lock." loses its leading "-.", then its final dot,
  // then becomes "x-lock"; the second pass confirms it. A trailing "-" stays.
  while (true) {
    std::string before = out;
    size_t lead = out.find_first_not_of("-.");
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.size() > 4 && out.ends_with(".lock")) out.replace(out.size() - 5, 5, "-lock");
    if (out == before) break;
  }
  if (out.empty() || out == "@") return "worker";
  return out;
}

std::string ProvisionalBranch(std::string_view task_id, std::string_view worker_name,
                              const std::vector<std::string>& context_refs) {
  constexpr std::string_view kContinue = "continue=";
  for (const auto& ref : context_refs) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (ref.rfind(kContinue, 0) != 0) continue;
    std::string branch = base::TrimSpace(std::string_view(ref).substr(kContinue.size()));
    if (!branch.empty()) return branch;
  }
  // substr clamps, so an id shorter than 8 bytes is used whole.
  return "co/" + SanitizeRefComponent(worker_name) + "/" + std::string(task_id.substr(0, 8));
}

base::Result<> ValidateBranchName(std::string_view name) {
  auto refuse = [&](std::string_view why) { return Fail(Errorf("invalid branch name %q: %s", name, why)); };
  if (name.empty()) return refuse("it is empty");
  if (name == "@") return refuse("it is \"@\"");
  if (name.front() == '-') return refuse("it begins with \"-\"");
  if (name.front() == '/' || name.back() == '/') return refuse("it begins or ends with \"/\"");
  if (name.back() == '.') return refuse("it ends with \".\"");
  if (name.find("//") != std::string_view::npos) return refuse("it contains \"//\"");
  if (name.find("..") != std::string_view::npos) return refuse("it contains \"..\"");
  if (name.find("@{") != std::string_view::npos) return refuse("it contains \"@{\"");
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("it contains a control character");
    if (c == ' ') return refuse("it contains a blank");
    if (std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return refuse(base::Sprintf("it contains %q", std::string(1, static_cast<char>(c))));
    }
  }
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view comp = name.substr(pos, slash - pos);
    if (!comp.empty() && comp.front() == '.') return refuse("a component begins with \".\"");
    if (comp.ends_with(".lock")) return refuse("a component ends with \".lock\"");
    pos = slash + 1;
  }
  return {};
}

}  // namespace zk::wire
