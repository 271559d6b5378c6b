/*
 * Builds error values as nodes behind shared pointers, so copying an Error copies a pointer and
 * keeps its identity. Wrapping renders the full text once, at construction, while a join assembles
 * its text on request; both keep their causes so that Is can walk the tree. The functions that
 * take causes drop nil ones first, so the nodes they build hold only real errors.
 */
#include "base/error.h"

namespace zk::base {

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }
bool ErrorImpl::IsTarget(const Error&) const { return false; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string(); }
std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

namespace {

class simpleError final : public ErrorImpl {
 public:
  explicit simpleError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class wrapError final : public ErrorImpl {
 public:
  wrapError(std::string m, std::vector<Error> causes) : msg_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class joinError final : public ErrorImpl {
 public:
  explicit joinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<simpleError>(std::move(message)); }

Error Wrap(std::string_view context, Error cause) {
  // Lets a caller wrap an outcome without testing it first: nil stays nil.
  if (!cause) return Error();
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return MakeError<wrapError>(std::move(msg), std::vector<Error>{std::move(cause)});
}

Error WrapWithMessage(std::string message, std::vector<Error> causes) {
  // Dropping nil causes cannot make the result nil: with none left, the message alone still makes
  // an error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return MakeError<wrapError>(std::move(message), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return MakeError<joinError>(std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // Impl() is null for nil, so this comes before the calls below; two nils match, a single one
  // does not.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // Asked at every level of the walk, so a typed error deep in a chain can still match.
  if (err.Impl()->IsTarget(target)) return true;
  for (const Error& inner : err.Unwrap()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

ZK_FIXED_ERROR(ErrNoRows, "sql: no rows in result set")

}  // namespace zk::base
