/*
 * Parses command-line flags into typed variables and prints their help. Each definition pairs a
 * name with a value object that writes through a pointer, either to the caller's variable or to
 * storage inside the object. Parse copies the arguments and takes them from the front one flag at
 * a time, looking up the name, handing the text to the value's Set and recording the name as
 * given. It stops at the first argument that is not a flag, or at an error, which is printed with
 * the usage before it is returned. The numeric parsers are written by hand to control prefixes,
 * underscores and overflow.
 */
#include "base/flag.h"

#include <locale.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "base/format.h"

namespace zk::base {

namespace {

// Set returns these two bare; parseOne adds the flag name and the offending text around them.
ZK_FIXED_ERROR(errFlagParse, "parse error")
ZK_FIXED_ERROR(errFlagRange, "value out of range")

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores in a numeric literal sit only between digits (or
// between a base prefix and a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit, '_' for an
  // underscore and '!' for anything else. An underscore needs '0' before it and a digit after it,
  // so "1_000" passes while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned integer with an optional 0x, 0o, 0b or 0 prefix. On overflow the
// value is the maximum and the error errFlagRange.
Error parseUint(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return errFlagParse();
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch, where
    // 'x' is no octal digit and fails.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "017" gives 15. For "0" itself nothing is left to loop
      // over, and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters count from 10 in any base; the check against base below rejects those too large,
      // such as 'g' (16) in hexadecimal.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return errFlagParse();
    }
    if (d >= base) return errFlagParse();
    // Tests for overflow before it happens, by division. In base 10 with n = 1844674407370955161,
    // a digit 5 gives exactly UINT64_MAX and passes, while for 6 the limit drops to ...160 and the
    // input is out of range.
    if (n > (UINT64_MAX - d) / base) {
      *out = UINT64_MAX;
      return errFlagRange();
    }
    n = n * base + d;
  }
  // Checked on the text with its prefix, because an underscore right after "0x" is allowed only
  // when the prefix is seen.
  if (underscores && !underscoreOK(s0)) return errFlagParse();
  *out = n;
  return Error();
}

Error parseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return errFlagParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  Error err = parseUint(s, &u);
  // A range error goes on, because u is then UINT64_MAX and the limits below turn it into the
  // right signed extreme. Syntax errors, including a second sign as in "--5", end here.
  if (err && !Is(err, errFlagRange())) return err;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) {
    *out = INT64_MAX;
    return errFlagRange();
  }
  // The negative side reaches one further: u = 2^63 is refused when positive but is exactly
  // INT64_MIN when negative. Negating as unsigned, 0 - u, avoids signed overflow for that value.
  if (neg && u > cutoff) {
    *out = INT64_MIN;
    return errFlagRange();
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return Error();
}

bool equalFold(std::string_view a, std::string_view b) {
  // Setting the case bit also merges some non-letters, but the words compared here are all
  // letters, and only their two cases map to them.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether s is a whole floating-point literal (decimal, or
// hexadecimal with a mandatory p exponent; underscores between digits).
bool floatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  // In hexadecimal 'e' is a digit, so the exponent needs 'p'. The prefix is recognised only when
  // something follows it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the number; since it is then left over, the length check at the end
      // rejects "1.2.3".
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  // Refuses texts without a digit before the exponent, such as "." and "e5", while ".5" and "5."
  // pass.
  if (!sawdigits) return false;
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent must open with a digit, so "1e", "1e+" and "1e_5" fail.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || underscoreOK(s);
}

Error parseFloat(std::string_view s, double* out) {
  *out = 0;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return Error();
  }
  // Compares s and not body, so a signed "+nan" is not accepted here and then fails the syntax
  // check, unlike "-inf".
  if (equalFold(s, "nan")) {
    *out = std::nan("");
    return Error();
  }
  if (!floatSyntaxOK(s)) return errFlagParse();
  // strtod_l does not know underscores; their positions were checked above, so they can simply be
  // dropped.
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // Fixes '.' as the decimal point whatever locale the process runs in. Created once and kept for
  // the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, c_locale);
  // ERANGE is also set on underflow, so only an infinite result is an error: "1e400" is out of
  // range, while "1e-400" is accepted as the tiny or zero value returned.
  if (errno == ERANGE && std::isinf(v)) {
    *out = v;
    return errFlagRange();
  }
  *out = v;
  return Error();
}

// Holds the target of one flag and stores the default there on construction. Without a caller's
// variable p_ points at own_ inside this object, so the object must stay at its address; with one,
// the variable must outlive the flag.
template <class T>
class valueBase : public FlagValue {
 public:
  valueBase(T* p, T def) : p_(p ? p : &own_) { *p_ = def; }

 protected:
  T own_{};
  T* p_;
};

class stringValue final : public valueBase<std::string> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return *p_; }
  Result<> Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string TypeName() const override { return "string"; }
  std::string* ptr() { return p_; }
};

class boolValue final : public valueBase<bool> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return *p_ ? "true" : "false"; }
  Result<> Set(std::string_view text) override {
    auto v = ParseBool(text);
    *p_ = v.value_or(false);
    if (!v) return Fail(errFlagParse());
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
  bool* ptr() { return p_; }
};

class intValue final : public valueBase<int64_t> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return std::to_string(*p_); }
  Result<> Set(std::string_view text) override {
    // Writes straight to the variable: bad syntax leaves 0 there, and overflow leaves the nearest
    // limit.
    Error err = parseInt(text, p_);
    if (err) return Fail(err);
    return {};
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
  int64_t* ptr() { return p_; }
};

class uintValue final : public valueBase<uint64_t> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return std::to_string(*p_); }
  Result<> Set(std::string_view text) override {
    Error err = parseUint(text, p_);
    if (err) return Fail(err);
    return {};
  }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }
  uint64_t* ptr() { return p_; }
};

class floatValue final : public valueBase<double> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return FormatFloat(*p_); }
  Result<> Set(std::string_view text) override {
    Error err = parseFloat(text, p_);
    if (err) return Fail(err);
    return {};
  }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }
  double* ptr() { return p_; }
};

class durationValue final : public valueBase<std::chrono::nanoseconds> {
 public:
  using valueBase::valueBase;
  std::string String() const override { return FormatDuration(*p_); }
  Result<> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    *p_ = v.value_or(std::chrono::nanoseconds(0));
    if (!v) return Fail(errFlagParse());
    return {};
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
  std::chrono::nanoseconds* ptr() { return p_; }
};

// The argument name for the listing: the first back-quoted word of the usage
// (the quotes are dropped from the usage), else the value's type name.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  // "write to `file` now" yields the name "file" and the usage "write to file now". A lone back
  // quote is ordinary text, and the type name is used.
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {flag.Value->IsBoolFlag() ? std::string() : flag.Value->TypeName(), usage};
}

}  // namespace

ZK_FIXED_ERROR(ErrHelp, "flag: help requested")

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// Registers a value under its name. Bad or repeated names are mistakes in the program and not in
// its input, so they throw instead of returning an error. A name with '=' could never be matched,
// since parsing cuts there.
void FlagSet::define(FlagValue* value, std::string_view name, std::string_view usage) {
  if (name.starts_with("-")) throw std::logic_error(Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string_view::npos) throw std::logic_error(Sprintf("flag %q contains =", name));
  if (formal_.contains(name)) {
    throw std::logic_error(name_.empty() ? Sprintf("flag redefined: %s", name)
                                         : Sprintf("%s flag redefined: %s", name_, name));
  }
  // The default is recorded as text now, so later calls to Set do not change what the help shows.
  formal_.emplace(std::string(name), Flag{std::string(name), std::string(usage), value, value->String()});
}

// Generates both forms of a definition. define comes before the value moves into owned_, so if it
// throws, neither list keeps the value. Moving the unique_ptr does not move the object, so the
// returned pointer stays valid as long as owned_ holds it. Values passed to Var are not put there
// and remain the caller's to keep alive.
#define ZK_DEFINE_FLAG(Method, VarMethod, Type, ValueClass, ParamType)                             \
  Type* FlagSet::Method(std::string_view name, ParamType def, std::string_view usage) {            \
    auto v = std::make_unique<ValueClass>(nullptr, Type(def));                                     \
    Type* p = v->ptr();                                                                            \
    define(v.get(), name, usage);                                                                  \
    owned_.push_back(std::move(v));                                                                \
    return p;                                                                                      \
  }                                                                                                \
  void FlagSet::VarMethod(Type* p, std::string_view name, ParamType def, std::string_view usage) { \
    auto v = std::make_unique<ValueClass>(p, Type(def));                                           \
    define(v.get(), name, usage);                                                                  \
    owned_.push_back(std::move(v));                                                                \
  }

ZK_DEFINE_FLAG(String, StringVar, std::string, stringValue, std::string_view)
ZK_DEFINE_FLAG(Bool, BoolVar, bool, boolValue, bool)
ZK_DEFINE_FLAG(Int, IntVar, int64_t, intValue, int64_t)
ZK_DEFINE_FLAG(Int64, Int64Var, int64_t, intValue, int64_t)
ZK_DEFINE_FLAG(Uint, UintVar, uint64_t, uintValue, uint64_t)
ZK_DEFINE_FLAG(Float64, Float64Var, double, floatValue, double)
ZK_DEFINE_FLAG(Duration, DurationVar, std::chrono::nanoseconds, durationValue, std::chrono::nanoseconds)

#undef ZK_DEFINE_FLAG

void FlagSet::Var(FlagValue* value, std::string_view name, std::string_view usage) { define(value, name, usage); }

// Tells a flag given with its default value from one left out; a name is recorded only after Set
// succeeded.
bool FlagSet::IsSet(std::string_view name) const { return given_.contains(name); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::SetOutput(std::ostream* out) { out_ = out; }
// Chosen on each call, so SetOutput takes effect for whatever is printed afterwards; the stream
// must outlive that use.
std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }
void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [arg, usage] = unquoteUsage(flag);
    if (!arg.empty()) line += " " + arg;
    // A one-letter boolean keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the type's zero is not shown: an int of 0 prints nothing extra, one of 8
    // adds "(default 8)".
    if (flag.DefValue != flag.Value->ZeroString()) {
      // Quoting makes blanks and special characters in a string default visible.
      if (dynamic_cast<const stringValue*>(flag.Value)) {
        line += " (default " + Quote(flag.DefValue) + ")";
      } else {
        line += " (default " + flag.DefValue + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output() << Defaults() << std::flush; }

void FlagSet::usage() {
  if (usage_) {
    usage_();
    return;
  }
  std::ostream& out = Output();
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Reports a user's mistake in full, message first and usage after, and returns the same text, so a
// caller that prints the error again would repeat it.
Error FlagSet::failf(std::string message) {
  Output() << message << "\n";
  usage();
  return NewError(std::move(message));
}

// Parses one flag: true when one was consumed, false at the end of the
// flags, or the error.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or a word without a dash ends the flags and stays in args_ as the first positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      // "--" also ends the flags but is removed, so what follows is positional even when it starts
      // with a dash.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Catches "---x" and "-=x" before the argument is taken from the list.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Cuts at the first '=' only: "-o=a=b" sets o to "a=b", and "-o=" gives an empty value that
  // still counts as present.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program has not defined the name itself, so its own -h takes
    // precedence.
    if (name == "help" || name == "h") {
      usage();
      return Fail(ErrHelp());
    }
    return Fail(failf("flag provided but not defined: -" + name));
  }
  FlagValue* fv = it->second.Value;
  // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends the
  // flags. Turning it off needs "-v=false".
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (auto r = fv->Set(value); !r) {
        return Fail(failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, r.error())));
      }
    } else if (auto r = fv->Set("true"); !r) {
      return Fail(failf(Sprintf("invalid boolean flag %s: %v", name, r.error())));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(failf("flag needs an argument: -" + name));
    if (auto r = fv->Set(value); !r) {
      return Fail(failf(Sprintf("invalid value %q for flag -%s: %v", value, name, r.error())));
    }
  }
  given_.insert(name);
  return true;
}

Result<> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto seen = parseOne();
    if (!seen) return Fail(seen.error());
    // A false result means the flags are over, and args_ now holds just the positional arguments.
    if (!*seen) return {};
  }
}

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  Error err = parseFloat(s, &v);
  if (!err) return v;
  // The reason goes in as text through %s, so callers cannot match the internal sentinels with Is;
  // on overflow the infinity in v is discarded.
  return Fail(Errorf("strconv.ParseFloat: parsing %q: %s", s,
                     Is(err, errFlagRange()) ? "value out of range" : "invalid syntax"));
}

}  // namespace zk::base
