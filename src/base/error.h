// What every package builds on, each behaviour once: errors and results
// (here), the context, flags, formatting and text, durations and times,
// paths and files, processes, the logger, the clock and JSON.
//
// Error values in the style the whole system uses: a message chain built by
// wrapping ("context: cause"), sentinel identity that survives any depth of
// wrapping (Is), typed errors recoverable by the caller (As), and joining.
//
// Convention, one shape per kind of answer:
// - a value or a failure: Result<T> (std::expected<T, Error>); nothing or a
//   failure: Result<> (Result<void>);
// - a check whose only answer is what is wrong: a bare Error, nil when all is
//   well (a default-constructed Error is "no error"); so is a function that
//   makes an error (Wrap, NewError);
// - a value that comes even beside a failure (a partial run's result, an
//   answer decoded beside a refusal): WithError<T>, read as
//   `auto [value, err] = f();`.
// All three are [[nodiscard]]: a failure is handled or dropped with a
// visible (void).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zk::base {

class Error;

// The behaviour behind an Error. Typed errors derive from this and are made
// with MakeError<T>(...); callers recover them with As<T>(err).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps (none, one, or several for a join).
  virtual std::vector<Error> Unwrap() const;
  // Extra identity test beyond pointer identity (rarely needed).
  virtual bool IsTarget(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // Full text of the chain ("" for no error).
  std::string Message() const;
  std::vector<Error> Unwrap() const;

  const ErrorImpl* Impl() const { return impl_.get(); }
  // Identity: the same error value, not an equal text.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// A value with the failure that came beside it: Value holds what was made or
// decoded (T as constructed when nothing was) and Err is nil on success.
template <class T>
struct [[nodiscard]] WithError {
  T Value{};
  Error Err;
  explicit operator bool() const { return !Err; }
};

// Shorthand for returning an error from a function returning Result<...>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with its own identity, equal only to its copies: use for
// sentinels.
Error NewError(std::string message);

// "context: cause", keeping cause's identity reachable.
Error Wrap(std::string_view context, Error cause);

// An error with the given full message that wraps the given causes; the
// causes' text is not added (the message already holds it). Errorf uses this.
Error WrapWithMessage(std::string message, std::vector<Error> causes);

// Joins non-nil errors with newlines; nil when all are nil.
Error Join(std::vector<Error> errs);

// Whether target is err or wrapped anywhere inside it.
bool Is(const Error& err, const Error& target);

template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// The first error of type T in err's chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.Impl())) return p;
  for (const Error& inner : err.Unwrap()) {
    if (auto* p = As<T>(inner)) return p;
  }
  return nullptr;
}

// Sentinel for a missing row; prints "sql: no rows in result set".
const Error& ErrNoRows();

}  // namespace zk::base

// Defines the sentinel getter `const Error& name()`: one error with the given
// text, made once, that callers match with Is.
#define ZK_FIXED_ERROR(name, text)                                 \
  const ::zk::base::Error& name() {                                \
    static const ::zk::base::Error e = ::zk::base::NewError(text); \
    return e;                                                      \
  }
