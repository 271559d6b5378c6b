/*
 * Carries out the operator's commands on API tokens, login accounts and model capability scores.
 * Each of the three Cmd functions takes its first word as the sub-command, with ls as the default
 * for accounts and capabilities. The chosen branch checks the words it needs, calls a route
 * function on the client and writes the outcome to io.Out, while errors go back to the caller as
 * the result. Account changes need one step more: the user name typed is first turned into an id
 * through a listing, because the routes take ids. Revoking a token also reads the token list
 * afterwards, to fit its closing advice to what the token was.
 */
#include <cmath>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "cli/admin/tokens_internal.h"
#include "cli/client_internal.h"
#include "cli/frame_internal.h"
#include "cli/routes_accounts.h"
#include "cli/routes_workers.h"
#include "cli/table.h"
#include "httpc/httpc.h"
#include "wire/tokens.h"

namespace zk::cli {

namespace {

// Returned as an error by tokenCreate when no flag or a stray word is given. Its "nothing was
// minted" holds because that check comes before the call to CreateToken.
constexpr std::string_view kTokenCreateUsage =
    "usage: zelto token create --role <user|runner|admin> [--name <label>] [--project <p>] [--caps <c1,c2>] "
    "[--session]\n"
    "  --role     user|runner|admin (REQUIRED here: `token create` no longer mints by default)\n"
    "  --name     human label for the token\n"
    "  --project  restrict to a project (blank = all)\n"
    "  --caps     comma-separated PRIVILEGED capabilities this token may register\n"
    "             (e.g. can-review); ordinary capabilities need no grant\n"
    "  --session  mark the token as one a session seat registers with\n"
    "\n"
    "example: zelto token create --role runner --name my-worker\n"
    "\n"
    "this verb takes no positional arguments.\n"
    "nothing was minted. Pass a flag to mint; the secret is printed once and not shown again.";
constexpr std::string_view kAccountUsage =
    "usage: zelto account <create <username> --password <pw> | ls | disable <u> | enable <u> | role <u> <role> | rm "
    "<u>>";

// A usage text travels as an ordinary error, so a wrongly typed command ends the same way as a
// failed request, without a separate path for the caller.
base::Error usageError(std::string_view text) { return base::NewError(std::string(text)); }

// Joins without spaces: {"a", "b"} gives "a,b", and an empty list gives the caller's placeholder,
// so that a column or line is not left blank.
std::string joinedOr(const std::vector<std::string>& list, std::string_view none) {
  return list.empty() ? std::string(none) : base::JoinStrings(list, ",");
}

// Mints one token from the flags. Whatever stops the command before CreateToken leaves the
// coordinator unchanged; once that call succeeds, the secret has to be printed, since this is
// where the operator gets to see it.
base::Result<> tokenCreate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  // The flag set hands out pointers to its values. They hold the defaults until parseOrExit has
  // run, so they are read only after it.
  base::FlagSet fs("token create");
  std::string* role = fs.String("role", "user", "role: user|runner|admin");
  std::string* name = fs.String("name", "", "human label for the token");
  std::string* project = fs.String("project", "", "restrict to a project (blank = all)");
  std::string* caps = fs.String("caps", "",
                                "comma-separated PRIVILEGED capabilities this token may register (e.g. can-review); "
                                "ordinary capabilities need no grant");
  bool* session = fs.Bool("session", false,
                          "mark the token as one a SESSION SEAT registers with: only a marked (or admin) token may "
                          "create a new kind=session worker");
  // A set error means the command ends here, before anything is minted. The next check counts
  // flags typed and not their values: `--role user` goes on although it repeats the default, while
  // a bare command or a stray word gets the usage text.
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  // A bare `token create` once minted a user token by default.
  if (fs.Given().empty() || fs.NArg() > 0) return base::Fail(usageError(kTokenCreateUsage));
  const std::vector<std::string> list = splitCapsList(*caps);
  // The caps go out as a list already trimmed and freed of empty members, and the same list is
  // printed below.
  auto made = CreateToken(c, ctx, *name, *role, *project, list, *session);
  if (!made) return base::Fail(made.error());
  // The id and the secret come from the coordinator's answer; the role and caps lines repeat what
  // was asked for.
  io.Out << "id:     " << made->ID << "\n"
         << "role:   " << *role << "\n"
         << "caps:   " << joinedOr(list, "none") << "\n"
         << "secret: " << made->Secret << "\n"
         << "\n"
         << "Store the secret now — it is not shown again.\n";
  if (*session) io.Out << "session: marked -- this token may create a new session-seat worker identity\n";
  return {};
}

// Prints one row per token, with "*" for a token not bound to a project and "-" for one without
// caps. A failed listing prints nothing, not even the header.
base::Result<> tokenList(const base::Context& ctx, Client& c, const Streams& io) {
  auto listed = ListTokens(c, ctx);
  if (!listed) return base::Fail(listed.error());
  const std::vector<wire::TokenInfo>& tokens = *listed;
  TableWriter tw;
  // The header and the row format below must keep the same seven tab-separated cells in the same
  // order, or values land under the wrong heading.
  tw.Add("ID\tNAME\tROLE\tPROJECT\tCAPS\tSESSION\tREVOKED");
  for (const auto& t : tokens) {
    tw.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%t\t%t", t.ID, t.Name, t.Role, t.Project.empty() ? "*" : t.Project,
                         joinedOr(t.Caps, "-"), t.Session, t.Revoked));
  }
  // The table is given io.Out here and not before, so without this call no row would be printed.
  tw.Flush(io.Out);
  return {};
}

// Replaces the privileged caps of one token, picked by id or by name, and reports the set before
// and after.
base::Result<> tokenGrant(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  tokenGrantOptions opts;
  auto fs = tokenGrantFlags(opts);
  if (base::Error stop = parseOrExit(*fs, args, io)) return base::Fail(stop);
  // Comparing the two empty() results refuses both wrong cases at once: with neither flag both are
  // true, with both flags both are false. Exactly one of them must be given, along with --caps.
  if ((opts.ID.empty() == opts.Name.empty()) || opts.Caps.empty()) {
    return base::Fail(usageError("usage: zelto token grant (--id <id> | --name <token>) --caps can-review[,can-land]"));
  }
  auto change = GrantTokenCaps(c, ctx, opts.ID, opts.ID.empty() ? opts.Name : "", splitCapsList(opts.Caps));
  // The answer carries its value and its error side by side, so the error is tested first and
  // Value is read only after that.
  if (!change) return base::Fail(change.Err);
  const wire::TokenGrant& v = change.Value;
  io.Out << base::Sprintf("caps for %s: %s → %s", v.ID, joinedOr(v.Before, "-"), joinedOr(v.After, "-")) << "\n";
  // Because a grant replaces the set, a token holding a and b that is granted only b loses a. Each
  // cap lost gets its own line, so a list typed as an addition does not pass unnoticed.
  for (const auto& cap : v.Removed) {
    io.Out << base::Sprintf(
                  "⛔ REMOVED %s from this token -- a grant REPLACES the set; re-run with the full list if that seat "
                  "still needs it",
                  cap)
           << "\n";
  }
  return {};
}

// Turns the session-seat mark of one token on or off. The second word must be exactly "on" or
// "off": "ON" or "true" gets the usage text, so a typing slip is not taken as "off".
base::Result<> tokenSetSession(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                               const Streams& io) {
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
    return base::Fail(usageError("usage: zelto token set-session <id> on|off"));
  }
  auto mark = SetTokenSession(c, ctx, args[0], args[1] == "on");
  if (!mark) return base::Fail(mark.error());
  // Prints the mark as the coordinator's answer has it, not as it was typed.
  io.Out << base::Sprintf("session-seat mark for %s: %v", mark->ID, mark->Session) << "\n";
  return {};
}

// What the holder of a revoked token does to be served again, by what the
// token was: a person's session token is replaced by a new one of theirs,
// a seat's by a new join.
std::string revokedAdvice(const base::Context& ctx, const Client& c, const std::string& id) {
  // Opens each of the three answers below, so the reader learns the effect before the remedy.
  const std::string refused = "every request with it is refused from now on: ";
  // Printed: a coordinator address with a login in it is shown without.
  const std::string coordinator = base::TrimRight(httpc::URLWithoutSecrets(c.BaseURL()), '/');
  std::optional<wire::TokenInfo> token;
  // The token is looked up only to choose the wording. If the listing fails or lacks the id, token
  // stays empty and the general advice at the end is given; the revocation itself is already done
  // by then.
  if (auto listed = ListTokens(c, ctx)) {
    for (auto& t : *listed) {
      if (t.ID == id) token = std::move(t);
    }
  }
  // Tested before the role, because a session token can be a runner token too: the command advised
  // here mints one with --role runner --session. The other order would send a person the
  // instructions for a seat.
  if (token && token->Session) {
    return refused + base::Sprintf(
                         "the person who used it (%s) takes tasks again once an administrator mints them a new session "
                         "token (zelto token create --role runner --session --name <their account name>), which "
                         "they keep with zelto init --coordinator %s --token - and register with zelto session "
                         "register --name <their account name>",
                         token->Name, coordinator);
  }
  if (token && token->Role == "runner") {
    return refused +
           "a seat that used it is no longer served until it joins again with a new token (zelto runner join "
           "<coordinator> --token - --name <the seat's name>)";
  }
  // A token that was not found, or has no role recorded, gets the placeholder "<its role>" for the
  // operator to fill in.
  const std::string role = token && !token->Role.empty() ? token->Role : "<its role>";
  return refused + base::Sprintf(
                       "whoever used it acts again with a new token an administrator mints (zelto token create "
                       "--role %s --name <a label>), kept with zelto init --coordinator %s --token -",
                       role, coordinator);
}

// Revokes by id and then prints what the token's holder has to do next.
base::Result<> tokenRevoke(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  if (args.empty()) return base::Fail(usageError("usage: zelto token revoke <id>"));
  if (auto ok = RevokeToken(c, ctx, args[0]); !ok) {
    // The wording is replaced by one that names the listing command, but ErrNotFound stays wrapped
    // in it, so a caller testing with base::Is still recognises the case.
    if (base::Is(ok.error(), ErrNotFound())) {
      return base::Fail(base::WrapWithMessage(
          base::Sprintf("no token has the id %q: zelto token ls lists the tokens by id", args[0]), {ErrNotFound()}));
    }
    return base::Fail(ok.error());
  }
  // The advice is built after the revocation has succeeded. Trouble in its look-up changes the
  // wording and does not turn the command into a failure.
  io.Out << base::Sprintf("revoked %s", args[0]) << "\n" << revokedAdvice(ctx, c, args[0]) << "\n";
  return {};
}

// Creates a login account. The user name may stand before the flags or after them, and the
// password may come from the command line or from standard input.
base::Result<> accountCreate(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  const std::string usage =
      "usage: zelto account create <username> --password <pw> [--role user] [--name ..] [--project ..]";
  std::string username;
  std::vector<std::string> rest = args;
  // A leading word without a dash is taken off first, so the parser starts at the flags. With
  // `alice --password -`, username becomes alice and rest keeps the two remaining words.
  if (!rest.empty() && !rest[0].starts_with("-")) {
    username = rest[0];
    rest.erase(rest.begin());
  }
  base::FlagSet fs("account create");
  std::string* role = fs.String("role", "user", "role: user|runner|admin");
  std::string* name = fs.String("name", "", "display name");
  std::string* project = fs.String("project", "", "project scope (empty = all)");
  std::string* password = fs.String("password", "", "initial password (min 8 chars)");
  if (base::Error stop = parseOrExit(fs, rest, io)) return base::Fail(stop);
  // Reached with an empty username when the name was typed after the flags: `--password - alice`
  // leaves one positional, which is taken. With `alice --password - bob` the name is already set,
  // so the extra word is refused.
  if (username.empty() && fs.NArg() == 1) {
    username = fs.Arg(0);
  } else if (fs.NArg() > 0) {
    return base::Fail(usageError(usage));
  }
  if (username.empty()) return base::Fail(usageError(usage));
  // "-" reads it from standard input: a command line is open to every
  // local user, and a shell keeps it in its history.
  if (*password == "-") {
    auto read = readStdinPassword(io.In, io.Err);
    if (!read) return base::Fail(read.error());
    *password = std::move(*read);
  }
  // Tested after the read from standard input, so an empty password is refused whichever way it
  // came.
  if (password->empty()) return base::Fail(base::NewError("--password is required (min 8 chars)"));
  auto made = CreateAccount(c, ctx, username, *password, *name, *role, *project);
  if (!made) return base::Fail(made.error());
  io.Out << base::Sprintf("created account %s (role %s)", made->Username, made->Role) << "\n";
  return {};
}

// The id of the account whose user name equals username ignoring case.
base::Result<std::string> accountID(const base::Context& ctx, Client& c, const std::string& username) {
  // Fetches the full list on each call and takes the first match, so "Alice" finds "alice". When
  // no name matches, the error quotes the name as typed and the caller changes nothing.
  auto accounts = ListAccounts(c, ctx);
  if (!accounts) return base::Fail(accounts.error());
  for (const auto& a : *accounts) {
    if (base::EqualFold(a.Username, username)) return a.ID;
  }
  return base::Fail(base::Errorf("no account %q", username));
}

}  // namespace

// Cuts at commas while keeping order and duplicates. For "a, ,b" the pieces are "a", " " and "b";
// the middle one trims to nothing and is dropped, giving {"a", "b"}. An empty text gives an empty
// list.
std::vector<std::string> splitCapsList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string member =
        base::TrimSpace(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (!member.empty()) out.push_back(std::move(member));
    // The piece after the last comma has been handled by now, which is why the end test comes
    // after the push and not in the loop's head.
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals the length of the text. substr permits that position
    // and yields an empty piece, so "a," gives just {"a"}.
    start = comma + 1;
  }
  return out;
}

// The flags write straight into opts, so opts must outlive the parsing of the returned set.
// tokenGrant keeps both as locals and reads opts once the parse has succeeded.
std::unique_ptr<base::FlagSet> tokenGrantFlags(tokenGrantOptions& opts) {
  auto fs = std::make_unique<base::FlagSet>("token grant");
  fs->StringVar(&opts.ID, "id", "", "the token's ID (zelto token ls) -- EXACT, and preferred");
  fs->StringVar(&opts.Name, "name", "", "the token's name; refused when several live tokens share it");
  fs->StringVar(&opts.Caps, "caps", "",
                "comma-separated PRIVILEGED capabilities -- REPLACES the token's caps, so pass the FULL set (an empty "
                "member is dropped)");
  return fs;
}

base::Result<> CmdToken(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) return base::Fail(usageError("usage: zelto token <create|ls|grant|set-session|revoke> ..."));
  // Safe to form only after the empty check above, since begin() + 1 needs at least one word. The
  // handlers then see their own words without the sub-command.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return tokenCreate(ctx, c, rest, io);
  if (args[0] == "ls") return tokenList(ctx, c, io);
  if (args[0] == "grant") return tokenGrant(ctx, c, rest, io);
  if (args[0] == "set-session") return tokenSetSession(ctx, c, rest, io);
  if (args[0] == "revoke") return tokenRevoke(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown token subcommand %q (want create|ls|grant|set-session|revoke)", args[0]));
}

// Without a word this lists the accounts. The changing sub-commands insist on an exact number of
// words before they contact the coordinator.
base::Result<> CmdAccount(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  const std::string sub = args.empty() ? "ls" : args[0];
  // With no words there is nothing to drop, and begin() + 1 would run past the end, so the empty
  // list is passed on as it is.
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (sub == "ls" || sub == "list") {
    auto accounts = ListAccounts(c, ctx);
    if (!accounts) return base::Fail(accounts.error());
    if (accounts->empty()) io.Out << "(no accounts)\n";
    for (const auto& a : *accounts) {
      io.Out << base::Sprintf("  %-20s %-7s %-8s %s", a.Username, a.Role, a.Disabled ? "disabled" : "active",
                              a.DisplayName)
             << "\n";
    }
    return {};
  }
  if (sub == "create") return accountCreate(ctx, c, rest, io);
  // Both words share one route: the comparison sub == "disable" supplies the flag to set, and also
  // picks the word printed afterwards.
  if (sub == "disable" || sub == "enable") {
    if (rest.size() != 1) return base::Fail(usageError("usage: zelto account <disable|enable> <username>"));
    auto id = accountID(ctx, c, rest[0]);
    if (!id) return base::Fail(id.error());
    if (auto ok = SetAccountDisabled(c, ctx, *id, sub == "disable"); !ok) return base::Fail(ok.error());
    io.Out << base::Sprintf("%s %s", sub == "disable" ? "disabled" : "enabled", rest[0]) << "\n";
    return {};
  }
  if (sub == "rm" || sub == "delete") {
    if (rest.size() != 1) return base::Fail(usageError("usage: zelto account rm <username>"));
    // The id is resolved before the deletion, so a name that matches no account ends here with an
    // error and deletes nothing.
    auto id = accountID(ctx, c, rest[0]);
    if (!id) return base::Fail(id.error());
    if (auto ok = DeleteAccount(c, ctx, *id); !ok) return base::Fail(ok.error());
    io.Out << base::Sprintf("permanently deleted %s", rest[0]) << "\n";
    return {};
  }
  if (sub == "role") {
    if (rest.size() != 2) return base::Fail(usageError("usage: zelto account role <username> <user|runner|admin>"));
    auto id = accountID(ctx, c, rest[0]);
    if (!id) return base::Fail(id.error());
    if (auto ok = SetAccountRole(c, ctx, *id, rest[1]); !ok) return base::Fail(ok.error());
    io.Out << base::Sprintf("%s is now %s", rest[0], rest[1]) << "\n";
    return {};
  }
  return base::Fail(usageError(kAccountUsage));
}

// Lists the model scores or sets one of them; without a word it lists.
base::Result<> CmdCapability(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                             const Streams& io) {
  // In help mode the command succeeds at once, before it reads its words or sends a request.
  if (inHelpMode()) return {};
  const std::string sub = args.empty() ? "ls" : args[0];
  if (sub == "ls" || sub == "list") {
    auto scores = ListModelCapability(c, ctx);
    if (!scores) return base::Fail(scores.error());
    if (scores->empty()) io.Out << "(no capability scores recorded)\n";
    for (const auto& m : *scores) io.Out << base::Sprintf("  %-24s %.3f", m.Model, m.Score) << "\n";
    return {};
  }
  if (sub == "set") {
    // The count includes "set" itself, so the model is args[1] and the score args[2]. Listing and
    // confirmation both show three decimals: 0.8 appears as 0.800.
    if (args.size() != 3) return base::Fail(usageError("usage: zelto capability set <model> <score 0..1>"));
    auto score = base::ParseFloat(args[2]);
    if (!score) return base::Fail(base::Errorf("invalid score %q: %w", args[2], score.error()));
    // JSON has no NaN or infinity to carry.
    if (!std::isfinite(*score)) return base::Fail(base::Errorf("invalid score %q: not a finite number", args[2]));
    if (auto ok = SetModelCapability(c, ctx, args[1], *score); !ok) return base::Fail(ok.error());
    io.Out << base::Sprintf("set %s = %.3f", args[1], *score) << "\n";
    return {};
  }
  return base::Fail(usageError("usage: zelto capability <set <model> <score> | ls>"));
}

}  // namespace zk::cli
