// The zelto program's frame: the version request, help requests anywhere on
// the command line, the configuration and the one coordinator client of a
// run, dispatch on the verb (and for some verbs the sub-verb), and the exit
// code and the one error line a command ends with.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"

namespace zk::cli {

// A command's standard streams.
struct Streams {
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
};

// A command: the arguments after its verb (or sub-verb).
using Handler = std::function<base::Result<>(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                             const Streams& io)>;

// An error that ends the program with Code after its line "zelto <verb>:
// <error>". Its text is Err's, and Err stays reachable through Is and As.
class ExitError final : public base::ErrorImpl {
 public:
  ExitError(int code, base::Error err) : Code(code), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  int Code;
  base::Error Err;
};

// The program: args are those after the program name; the exit code.
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// Whether arg is -h, --h, -help or --help, with or without "=value".
bool IsHelpFlagArg(std::string_view arg);

// The build number of a version text "semver+build.commit": the digits
// between the first "+" and the next "." (0 included); false for anything
// else. Unlike version::BuildOf, a build of 0 is found.
std::pair<int64_t, bool> BuildNumber(std::string_view version);

}  // namespace zk::cli
