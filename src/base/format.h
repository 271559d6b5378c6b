// Printf-style formatting with the verbs the system's messages use:
// %s %v %d %q %w %T %U %x %X %o %f %g %e %t %c %%, with flags (- + # 0 space),
// width and precision (%.4f, %02d, %-8s, %04o, %.80q).
//   %q  double-quoted text with backslash escapes (see Quote)
//   %v  a value's natural text; a list prints as "[a b]" ("[]" when empty),
//       a map as "map[k:v k2:v2]"; a list of uint8 takes %s %q %x as bytes
//   %U  "U+" and at least four upper-case hex digits
//   %w  an error's text; Errorf keeps it recognisable through Is/As
//   %T  the argument's type name (as given by the Arg's constructor)
// A verb without an argument prints "%!v(MISSING)", an extra argument
// "%!(EXTRA type=value)", a wrong verb "%!d(string=x)".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/strconv.h"  // the conversions %q, %g and a duration print by

namespace zk::base {

// A Unicode code point, so that %U and %c can tell a rune from an integer.
struct Rune {
  char32_t Value;
};

// One formatting argument. Implicitly built from the common value types.
class Arg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Rune, Error, List, Map };

  Arg() : kind_(Kind::Nil), type_("<nil>") {}
  Arg(bool v) : kind_(Kind::Bool), type_("bool"), b_(v) {}
  template <class I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Arg(I v)
      : kind_(Kind::Int), type_("int"), i_(static_cast<int64_t>(v)) {}
  template <class U>
  requires(std::is_integral_v<U>&& std::is_unsigned_v<U> && !std::is_same_v<U, bool>) Arg(U v)
      : kind_(Kind::Uint), type_(sizeof(U) == 1 ? "uint8" : "uint"), u_(static_cast<uint64_t>(v)) {}
  Arg(double v) : kind_(Kind::Float), type_("float64"), f_(v) {}
  Arg(float v) : kind_(Kind::Float), type_("float32"), f_(v) {}
  Arg(char c) : kind_(Kind::Rune), type_("int32"), r_(static_cast<unsigned char>(c)) {}
  Arg(Rune r) : kind_(Kind::Rune), type_("int32"), r_(r.Value) {}
  Arg(std::string_view s) : kind_(Kind::String), type_("string"), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::String), type_("string"), s_(s) {}
  Arg(const char* s) : kind_(Kind::String), type_("string"), s_(s ? s : "") {}
  Arg(const Error& e);
  template <class T>
  Arg(const std::vector<T>& list) : kind_(Kind::List), type_("[]") {
    for (const auto& v : list) list_.emplace_back(v);
    type_ = "[]" + (list_.empty() ? zeroType<T>() : list_.front().type_);
  }
  template <class T>
  Arg(const std::optional<T>& o) : Arg() {
    if (o) *this = Arg(*o);
  }
  template <class K, class V>
  Arg(const std::map<K, V>& m) : kind_(Kind::Map), type_("map") {
    for (const auto& [k, v] : m) {
      list_.emplace_back(k);
      list_.emplace_back(v);
    }
    type_ =
        list_.empty() ? "map[" + zeroType<K>() + "]" + zeroType<V>() : "map[" + list_[0].type_ + "]" + list_[1].type_;
  }
  // Durations print as FormatDuration writes them ("1m30s").
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)
      : kind_(Kind::String),
        type_("time.Duration"),
        s_(DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())),
        duration_(true),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  // Overrides the %T name (e.g. Arg(x).WithType("*store.Task")).
  Arg WithType(std::string t) const {
    Arg a = *this;
    a.type_ = std::move(t);
    return a;
  }

  Kind kind() const { return kind_; }
  const std::string& type() const { return type_; }
  bool boolean() const { return b_; }
  int64_t integer() const { return i_; }
  uint64_t uinteger() const { return u_; }
  double floating() const { return f_; }
  char32_t rune() const { return r_; }
  const std::string& text() const { return s_; }
  const Error& error() const { return err_; }
  const std::vector<Arg>& list() const { return list_; }
  bool is_duration() const { return duration_; }

  static std::string DurationString(int64_t nanos);

 private:
  // The type name of T's zero value, so that an empty list still has one.
  template <class T>
  static std::string zeroType() {
    if constexpr (std::is_default_constructible_v<T>) {
      Arg zero{T{}};
      if (zero.kind_ != Kind::Nil) return zero.type_;
    }
    return "";
  }

  Kind kind_;
  std::string type_;
  bool b_ = false;
  std::string s_;
  bool duration_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  char32_t r_ = 0;
  Error err_;
  std::vector<Arg> list_;
};

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(args)...});
}

// Formats like Sprintf; every Error argument formatted with %w stays
// recognisable through Is/As on the result.
Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<Arg>{Arg(args)...});
}

}  // namespace zk::base
