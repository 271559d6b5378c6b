// The scan that refuses a gate object repeating a key. The typed reader takes
// a repeated key's later value, which for a gate would silently drop half of
// an operator's intent, so gates are scanned on the raw tokens first.
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "config/check_gate.h"
#include "config/check_gate_internal.h"

namespace zk::config {

using base::Error;
using base::Errorf;
using base::json::Decoder;
using base::json::Token;

namespace {

bool opens(const Token& t) { return t.Kind == Token::Type::Delim && (t.Delim == '{' || t.Delim == '['); }
bool opensObject(const Token& t) { return t.Kind == Token::Type::Delim && t.Delim == '{'; }
bool opensArray(const Token& t) { return t.Kind == Token::Type::Delim && t.Delim == '['; }

// Reads to the close of a container whose opening token was just read.
base::Result<> dupSkipRest(Decoder& dec) {
  size_t depth = 1;
  while (depth > 0) {
    auto t = dec.NextToken();
    if (!t) return base::Fail(t.error());
    if (opens(*t)) {
      ++depth;
    } else if (t->Kind == Token::Type::Delim) {
      --depth;
    }
  }
  return {};
}

base::Result<> dupSkipValue(Decoder& dec) {
  auto t = dec.NextToken();
  if (!t) return base::Fail(t.error());
  if (opens(*t)) return dupSkipRest(dec);
  return {};
}

// Walks one gate value. Nesting is kept on an explicit stack so that a deep
// document cannot exhaust the call stack.
base::Result<> dupWalkContent(Decoder& dec, std::string path) {
  auto first = dec.NextToken();
  if (!first) return base::Fail(first.error());
  if (!opens(*first)) return {};
  struct Frame {
    bool object = false;
    size_t base = 0;  // path length of the container itself
    size_t index = 0;
    std::set<std::string> seen{};
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{.object = opensObject(*first), .base = path.size()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!dec.More()) {
      auto close = dec.NextToken();
      if (!close) return base::Fail(close.error());
      stack.pop_back();
      continue;
    }
    path.resize(f.base);
    if (f.object) {
      auto key = dec.NextToken();
      if (!key) return base::Fail(key.error());
      // The gate's own keys are matched as the reader matches fields.
      std::string seen_key = stack.size() == 1 ? foldKey(key->Text) : key->Text;
      if (!f.seen.insert(std::move(seen_key)).second) {
        return base::Fail(Errorf("%w: %s has key %q twice", ErrGateRepeatsKey(), path, key->Text));
      }
      path += "." + key->Text;
    } else {
      path += base::Sprintf("[%d]", f.index++);
    }
    auto value = dec.NextToken();
    if (!value) return base::Fail(value.error());
    if (opens(*value)) stack.push_back(Frame{.object = opensObject(*value), .base = path.size()});
  }
  return {};
}

// Members of an object whose opening token was just read: those whose key
// folds to `name` are handed to walk, the rest skipped.
template <class F>
base::Result<> dupWalkObject(Decoder& dec, std::string_view name, F&& walk) {
  while (dec.More()) {
    auto key = dec.NextToken();
    if (!key) return base::Fail(key.error());
    base::Result<> r = base::EqualFold(key->Text, name) ? walk() : dupSkipValue(dec);
    if (!r) return r;
  }
  auto close = dec.NextToken();
  if (!close) return base::Fail(close.error());
  return {};
}

// Elements of an array value: objects handed to walk with their index, the
// rest skipped. Any other value is skipped whole.
template <class F>
base::Result<> dupWalkArray(Decoder& dec, F&& walk) {
  auto open = dec.NextToken();
  if (!open) return base::Fail(open.error());
  if (!opensArray(*open)) return opens(*open) ? dupSkipRest(dec) : base::Result<>();
  for (size_t i = 0; dec.More(); ++i) {
    if (base::Result<> r = walk(i); !r) return r;
  }
  auto close = dec.NextToken();
  if (!close) return base::Fail(close.error());
  return {};
}

base::Result<> dupWalkStages(Decoder& dec) {
  return dupWalkArray(dec, [&](size_t s) -> base::Result<> {
    auto peek = dec.PeekToken();
    if (!peek) return base::Fail(peek.error());
    if (!opensObject(*peek)) return dupSkipValue(dec);
    (void)dec.NextToken();
    return dupWalkObject(dec, "gates", [&]() -> base::Result<> {
      return dupWalkArray(dec, [&](size_t g) { return dupWalkContent(dec, base::Sprintf("stage %d gate %d", s, g)); });
    });
  });
}

base::Result<> dupWalkDefinition(Decoder& dec) {
  auto top = dec.NextToken();
  if (!top) return base::Fail(top.error());
  if (!opensObject(*top)) return opens(*top) ? dupSkipRest(dec) : base::Result<>();
  return dupWalkObject(dec, "stages", [&] { return dupWalkStages(dec); });
}

}  // namespace

Error RefuseDuplicateGateKeys(std::string_view document) {
  Decoder dec(document);
  base::Result<> r = dupWalkDefinition(dec);
  // Only a repeated key is this scan's to report; the strict reading that
  // follows reports every other fault.
  if (!r && base::Is(r.error(), ErrGateRepeatsKey())) return r.error();
  return Error();
}

}  // namespace zk::config
