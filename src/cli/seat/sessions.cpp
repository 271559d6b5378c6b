// Registering this seat's session, keeping it alive, and the roster.
#include <map>
#include <ostream>

#include "base/flag.h"
#include "base/format.h"
#include "base/host.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/routes_workers.h"
#include "cli/seat/seat_cmds_internal.h"
#include "cli/seat/seat_internal.h"
#include "cli/table.h"
#include "version/version.h"

namespace zk::cli {

namespace {

// A failed lookup turns into an empty text, and the callers deal with it: the session name falls
// back to "session", while the host metadata stays empty.
std::string hostNameOrEmpty() { return base::Hostname().value_or(""); }

// A list flag: an empty text is no list at all.
std::vector<std::string> commaListFlag(const std::string& text) {
  // Needed because splitOn turns an empty text into one empty item, not into none. Items are not
  // trimmed, so "a, b" gives "a" and " b".
  if (text.empty()) return {};
  return splitOn(text, ",");
}

// A name as a shell reads it back: quoted unless plainly one word.
std::string shellWord(const std::string& s) {
  // The empty string is not plain: it comes out as two quotes, since a shell would otherwise drop
  // the word.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                       "._:@%+=,/-") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the name closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

// Keeps empty pieces, so n separators give n + 1 items: "a,,b" gives "a", "" and "b". The
// separator must not be empty, or find would match at the same place each time and the loop would
// not end.
std::vector<std::string> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Returns the warning if either mark of an unstamped build is present, else an empty string. The
// text ends in a newline, so the caller can stream the result without a test.
std::string unversionedWarning(std::string_view build, std::string_view commit, std::string_view version_text) {
  if (build != "0" && commit != "unknown") return "";
  return base::Sprintf(
      "warning: this zelto is un-versioned (%s) — built without release ldflags. Its build cannot be compared to any "
      "other seat's; see forge #676.\n",
      version_text);
}

// Registers the session, saves the id it gets, then reports the tier. The order matters: the other
// commands find their worker through the saved config, and a failed tier report leaves a seat that
// is registered and configured.
base::Result<> CmdSessionRegister(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                  const Streams& io) {
  base::FlagSet fs("session register");
  std::string* name = fs.String("name", "", "session name (default: hostname)");
  std::string* role = fs.String("role", "", "session role (e.g. lead, worker)");
  std::string* host = fs.String("host", "", "host (default: hostname)");
  std::string* caps =
      fs.String("caps", "", "comma-separated capabilities: what this seat can DO (can-code, can-execute)");
  std::string* pipelines =
      fs.String("pipelines", "",
                "comma-separated pipeline templates this seat may take work for (empty = the default scope; NOT all)");
  std::string* meta = fs.String("meta", "", "comma-separated k=v metadata pairs");
  int64_t* max_tier = fs.Int("max-tier", 0, "highest capability tier this session can handle (0 = unset)");
  if (base::Error exit = parseOrExit(fs, args, io)) return base::Fail(exit);

  const Config cfg = LoadConfig(io.Err);
  // The name is --name, else the host name, else "session". The refusal below applies to the
  // fallbacks too: a seat configured as "lead" on host box1 has to pass --name lead.
  std::string session = *name;
  if (session.empty()) session = hostNameOrEmpty();
  if (session.empty()) session = "session";
  // A seat that registered under another name would adopt that seat's
  // worker record and with it its identity.
  if (!cfg.WorkerName.empty() && cfg.WorkerName != session) {
    return base::Fail(base::Errorf(
        "refused: your session is %s but --name is %s; registering does not grant a capability to another seat, it "
        "adopts that seat's identity",
        cfg.WorkerName, session));
  }

  // The fixed keys are set first and the --meta pairs last, so a pair such as role=x replaces the
  // value set here.
  std::map<std::string, std::string> metadata;
  metadata["updateBinary"] = "zelto";
  metadata["role"] = *role;
  metadata["host"] = host->empty() ? hostNameOrEmpty() : *host;
  metadata["version"] = version::Text();
  const auto [pin, source] = c.cliUpdateReport(ctx);
  if (!pin.empty()) metadata["updatePin"] = pin;
  if (!source.empty()) metadata["updateSource"] = source;
  if (!meta->empty()) {
    for (const auto& pair : splitOn(*meta, ",")) {
      // Split at the first '=', so "k=a=b" stores "a=b" under k. An item without '=' is skipped,
      // and the last of several equal keys wins.
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      metadata[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }

  // Goes to the error stream, apart from the result line on the normal output.
  io.Err << unversionedWarning(version::BuildText(), version::CommitText(), version::Text());

  auto id = RegisterWorkerScoped(c, ctx, session, commaListFlag(*caps), commaListFlag(*pipelines), metadata);
  if (!id) return base::Fail(id.error());
  // Coordinator, token and project are handed back as loaded, so the save changes the worker id
  // and the session name.
  if (auto saved = SaveCLIConfigFull(cfg.Coordinator, cfg.Token, *id, session, cfg.Project); !saved) {
    return base::Fail(base::Errorf("save config: %w", saved.error()));
  }
  io.Out << base::Sprintf("registered session %s as worker %s\n", session, *id);

  // The registration call carries no tier, so a first heartbeat reports it. With the default 0 no
  // beat is sent.
  if (*max_tier > 0) {
    if (auto hb = Heartbeat(c, ctx, *id, "idle", *max_tier, session); !hb) {
      return base::Fail(base::Errorf("report max-tier: %w", hb.error()));
    }
  }
  return {};
}

base::Result<> CmdSessionHeartbeat(const base::Context& ctx, Client& c, const std::vector<std::string>&,
                                   const Streams& io) {
  if (inHelpMode() || c.HelpRequest()) return {};
  const Config cfg = LoadConfig(io.Err);
  if (cfg.Worker.empty()) return base::Fail(missingSessionError(ctx, c, cfg));
  // Passes no tier, unlike the beat sent when registering. Errors other than "not found" go back
  // as they are.
  if (auto hb = Heartbeat(c, ctx, cfg.Worker, "idle", std::nullopt, cfg.WorkerName); !hb) {
    if (!base::Is(hb.error(), ErrNotFound())) return base::Fail(hb.error());
    // Beating again cannot bring the worker back; registering makes a new one.
    return base::Fail(base::Errorf(
        "%w; worker %s is not registered at %s (an administrator may have removed it): zelto session register "
        "--name %s makes a new one, then start the keep-alive again",
        hb.error(), cfg.Worker, cfg.Coordinator,
        cfg.WorkerName.empty() ? "<your session name>" : shellWord(cfg.WorkerName)));
  }
  io.Out << "ok\n";
  return {};
}

// The body of CmdSessions with the clock passed in for the LAST-SEEN ages. It reads no config, so
// it also works before this seat is registered.
base::Result<> sessionsAt(const base::Context& ctx, Client& c, const std::vector<std::string>&, const Streams& io,
                          const base::Clock& clock) {
  if (inHelpMode() || c.HelpRequest()) return {};
  auto workers = ListWorkers(c, ctx);
  if (!workers) return base::Fail(workers.error());
  // The role-wake check slices these lines at the header words' offsets.
  TableWriter table;
  table.Add("NAME\tROLE\tHOST\tSTATUS\tLAST-SEEN\tMAX-TIER\tCAPS");
  for (const auto& w : *workers) {
    // Role and host live in the metadata map written at registration. A worker without the key
    // gets an empty cell.
    auto meta = [&](const char* key) {
      auto it = w.Metadata.find(key);
      return it == w.Metadata.end() ? std::string() : it->second;
    };
    // 0 means that no tier was set and shows as "-".
    const std::string tier = w.MaxTier > 0 ? std::to_string(w.MaxTier) : "-";
    table.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s", w.Name, meta("role"), meta("host"), w.Status,
                            ago(w.LastHeartbeat, clock), tier, base::JoinStrings(w.Capabilities, ",")));
  }
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdSessions(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                           const Streams& io) {
  return sessionsAt(ctx, c, args, io, base::SystemClock());
}

}  // namespace zk::cli
