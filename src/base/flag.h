// Command-line flags with the single-dash conventions of the programs:
// "-name value", "-name=value", "--name" the same as "-name"; a boolean takes
// a value only through "="; parsing stops at the first argument that is not a
// flag ("-" alone is not one) or after "--". Errors are returned (and printed
// with the usage to the set's output), never fatal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::base {

// Returned by Parse for -h or -help when the set defines neither; prints
// "flag: help requested".
const Error& ErrHelp();

// A flag's value. Custom flags implement it and register with FlagSet::Var.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual Result<> Set(std::string_view text) = 0;
  // A boolean flag needs no argument ("-v" means "-v=true").
  virtual bool IsBoolFlag() const { return false; }
  // The argument's name in the usage listing when the usage text has no
  // back-quoted word ("" for none).
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value; a default equal to it is not listed.
  virtual std::string ZeroString() const { return ""; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  FlagValue* Value = nullptr;
  std::string DefValue;  // the value's text when the flag was defined
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Each defines a flag and returns its storage, owned by the set. Defining
  // a name twice throws std::logic_error (a programming error).
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint(std::string_view name, uint64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def, std::string_view usage);

  // The same, writing into the caller's storage (which must outlive the set).
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);
  // A custom flag; the value must outlive the set. Its current text is the default.
  void Var(FlagValue* value, std::string_view name, std::string_view usage);

  // Parses the arguments that follow the program name.
  Result<> Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // What remains after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  size_t NArg() const { return args_.size(); }

  // Whether the flag was given on the command line (not merely defaulted).
  bool IsSet(std::string_view name) const;
  const std::set<std::string, std::less<>>& Given() const { return given_; }

  const Flag* Lookup(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // Where usage and errors are printed (default standard error).
  void SetOutput(std::ostream* out);
  std::ostream& Output() const;
  // Replaces the default usage text ("Usage of <name>:" and the listing).
  void SetUsage(std::function<void()> usage);

  // The listing of every flag in name order: "  -name arg", then its usage
  // on the next line after four blanks and a tab (on the same line after a
  // tab for a one-letter flag without argument), then " (default x)" when
  // the default is not the zero value.
  void PrintDefaults() const;
  std::string Defaults() const;

 private:
  void define(FlagValue* value, std::string_view name, std::string_view usage);
  Result<bool> parseOne();
  Error failf(std::string message);
  void usage();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace zk::base
