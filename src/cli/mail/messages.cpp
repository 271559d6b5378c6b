// The message commands: send with the address checked first, the inbox,
// open, acknowledge, read state, and a sent message's delivery rows. All go
// through the client's message transport.
#include <istream>
#include <iterator>
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/config_internal.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/seat/coordination_internal.h"
#include "cli/seat/seat_internal.h"
#include "cli/table.h"
#include "cli/terminal.h"
#include "mail/configdir.h"
#include "wire/messages.h"

namespace zk::cli {

namespace {

// Both the too-few-words error and the leftover-words error print this text, and the tests compare
// it in full, so a wording change has to be made there too.
constexpr std::string_view kMsgSendUsage = "zelto msg send <to> \"<body>\" [--kind task], or <to> --file <path>";
// A brief line longer than this is cut, ending in "...".
constexpr size_t kBriefLineMax = 100;
// The ellipsis counts toward the limit: a cut line keeps 100 - 3 = 97 code points and then gets
// these three.
constexpr std::string_view kBriefEllipsis = "...";

// The seat a message command acts for: its configuration and its registered
// session name, or its worker id when the name cannot be found.
struct messageSeat {
  Config Cfg;
  // Goes out as the sender of a message and as the reader in inbox, open, state and status calls.
  std::string Name;
};
// Fails only when the configuration names no worker. A failed name lookup is no error here, so
// callers can go on with the worker id in place of the name.
base::Result<messageSeat> resolveMessageSeat(const base::Context& ctx, const Client& c, const Streams& io) {
  messageSeat s{LoadConfig(io.Err), ""};
  if (s.Cfg.Worker.empty()) return base::Fail(missingSessionError(ctx, c, s.Cfg));
  auto name = resolveSessionName(ctx, c, s.Cfg.Worker);
  s.Name = name ? *name : s.Cfg.Worker;
  return s;
}

// Each command asks this before it looks at its arguments, so a help run succeeds without a usage
// error and without a request.
bool messageHelp(const Client& c) { return inHelpMode() || c.HelpRequest(); }

// ack, read and unread: the id, the operation, the confirmation.
template <class Op>
base::Result<> messageStateCommand(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                                   const Streams& io, std::string_view verb, std::string_view done, Op op) {
  if (messageHelp(c)) return {};
  if (args.empty()) return base::Fail(base::Errorf("usage: zelto msg %s <id>", verb));
  const std::string& id = args.front();
  auto seat = resolveMessageSeat(ctx, c, io);
  if (!seat) return base::Fail(seat.error());
  // The confirmation below is reached only after the operation succeeded; a failure is handed back
  // unchanged.
  if (auto r = op(id, seat->Name); !r) return base::Fail(r.error());
  // The format receives the id first and the seat's name second, so a caller's text needs exactly
  // two %s in that order.
  io.Out << base::Sprintf(done, id, seat->Name);
  return {};
}

// A timestamp of zero or less means the event has not happened and shows as a dash. The status
// table uses this for read times as well as delivery times.
std::string deliveredAge(int64_t t) { return t > 0 ? ago(t) : "—"; }

}  // namespace

// Trimming comes first, so a brief that starts with a blank line still yields its first line with
// text: "\nafter a blank first line" gives "after a blank first line".
std::string firstBriefLine(std::string_view brief) {
  std::string line = base::TrimSpace(brief);
  // Without a newline, find gives npos and substr keeps the whole text. The line is made fit for
  // the terminal before it is counted, so the limit applies to what is printed.
  line = ForTerminal(line.substr(0, line.find('\n')), Breaks::Fold);
  // Counts code points, not bytes, so a line of 100 two-byte characters is 200 bytes long and
  // still passes uncut.
  if (base::RuneCount(line) > kBriefLineMax) {
    std::string_view rest = line;
    std::string cut;
    for (size_t n = 0; n < kBriefLineMax - kBriefEllipsis.size(); ++n) {
      // Stepping by the decoded size keeps a multi-byte character whole. The loop cannot run out
      // of text, because it takes 97 code points from a line with more than 100.
      const auto r = base::DecodeRune(rest);
      cut.append(rest.substr(0, r.Size));
      rest.remove_prefix(r.Size);
    }
    line = cut + std::string(kBriefEllipsis);
  }
  return line.empty() ? "(no brief)" : line;
}

// Returns the name the address leads to, which can differ from what was typed. An exact name is
// tried before a role, so a session named like a role wins over that role's holder.
base::Result<std::string> requireAddressableRecipient(const base::Context& ctx, const Client& c,
                                                      const std::string& address) {
  // Accepted before the worker list is fetched, so a broadcast needs no lookup and cannot fail on
  // one.
  if (address == "all") return address;
  auto workers = ListWorkers(c, ctx);
  // A failed listing refuses the send: the address could be neither confirmed nor ruled out.
  if (!workers) {
    return base::Fail(base::Errorf("cannot confirm %q is a deliverable address: %w", address, workers.error()));
  }
  const mail::RoleHolders staffing = mail::StaffingFrom(*workers);
  auto parsed = wire::ParseAddress(address);
  // Text that does not parse as an address is taken as a bare word: a full registered name first,
  // then a role.
  if (!parsed) {
    for (const auto& w : *workers) {
      if (w.Name == address) return address;
    }
    if (auto h = staffing.Holders.find(address); h != staffing.Holders.end()) return h->second;
    std::vector<std::string> near;
    for (const auto& w : *workers) {
      // For "s1", a session registered as "web:s1" is offered as a hint but not chosen, so the
      // user has to type the full name.
      if (w.Name.ends_with(":" + address)) near.push_back(w.Name);
    }
    const std::string hint = near.empty()
                                 ? base::Sprintf("run `zelto workers` to see the %d registered names", workers->size())
                                 : "did you mean " + base::JoinStrings(near, " or ") + "?";
    return base::Fail(base::Errorf(
        "refusing to send: %q is not a deliverable address — no registered session is named that, and no registered "
        "worker holds that role; %s",
        address, hint));
  }
  // The exact address is tried before its role, so a live session that was named in full is not
  // swapped for another holder of the same role.
  if (staffing.Live.contains(address)) return address;
  if (auto h = staffing.Holders.find(parsed->Role); h != staffing.Holders.end()) return h->second;
  return base::Fail(base::Errorf(
      "refusing to send: %q names the role %q, which no registered worker holds — no live inbox can match it; run "
      "`zelto workers` to see which roles are staffed",
      address, parsed->Role));
}

// Works from cheap to costly: arguments, then the body, then the seat, then the recipient, and the
// send last. A mistake in the command line is therefore reported before any request is made.
base::Result<> CmdMsgSend(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (messageHelp(c)) return {};
  std::string file, kind;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Either flag may stand anywhere and takes the next argument as its value, whatever that looks
    // like; this is how "--file -" gets its dash. When a flag is repeated, the last value counts.
    if (a == "--file" || a == "--kind") {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("missing value for %s", a));
      (a == "--file" ? file : kind) = args[++i];
    } else if (a.starts_with('-') && a != "-") {
      // Only the spaced form is known, so "--file=x" ends here as an unknown flag. A lone "-" is
      // let through as an ordinary word.
      return base::Fail(base::Errorf(
          "msg send: unknown flag %q (want --kind or --file); refusing rather than sending it as the recipient or the "
          "body",
          a));
    } else {
      positional.push_back(a);
    }
  }
  std::string to, body;
  if (!file.empty()) {
    // With --file, the one word allowed is the recipient; a second one would be a rival body.
    if (positional.size() > 1) return base::Fail(base::NewError("msg send: pass a body or --file, not both"));
    if (positional.empty()) return base::Fail(base::NewError("usage: zelto msg send <to> --file <path>"));
    if (file == "-") {
      // Reads standard input to its end and keeps line breaks and spaces as they come.
      body.assign(std::istreambuf_iterator<char>(io.In), std::istreambuf_iterator<char>());
      // Reaching the end of input is normal and does not set bad(); only a real read failure does.
      if (io.In.bad()) return base::Fail(base::Errorf("msg send: --file %s: %w", file, base::NewError("read error")));
    } else {
      auto read = base::ReadFile(file);
      if (!read) return base::Fail(base::Errorf("msg send: --file %s: %w", file, read.error()));
      body = std::move(*read);
    }
    // Covers the file and standard input alike. A body of nothing but spaces or newlines is not
    // empty and passes.
    if (body.empty()) return base::Fail(base::Errorf("msg send: --file %s: body is empty", file));
    to = positional.front();
  } else {
    // This check also makes the begin() + 2 below valid, since it needs at least two elements.
    if (positional.size() < 2) return base::Fail(base::Errorf("usage: %s", kMsgSendUsage));
    // Words after the body would be dropped unseen: an unquoted body of
    // several words is refused rather than sent as its first word.
    const std::vector<std::string> leftover(positional.begin() + 2, positional.end());
    if (base::Error err = rejectLeftoverArgs(
            kMsgSendUsage, "quote a body of several words, so that it is one argument: zelto msg send <to> \"<body>\"",
            leftover)) {
      return base::Fail(err);
    }
    to = positional[0];
    body = positional[1];
  }
  // The seat comes before the recipient check, so without a session the worker list is not
  // requested.
  auto seat = resolveMessageSeat(ctx, c, io);
  if (!seat) return base::Fail(seat.error());
  auto resolved = requireAddressableRecipient(ctx, c, to);
  if (!resolved) return base::Fail(resolved.error());
  wire::Message m;
  m.Project = seat->Cfg.Project;
  m.Sender = seat->Name;
  m.Recipient = to;  // as typed: the coordinator resolves it again when it fans out
  m.Body = body;
  m.Kind = kind;
  // The result carries its error in a field, so Err has to be checked before ID is used.
  mail::SentMessage sent = c.SendMessage(ctx, m);
  if (sent.Err) return base::Fail(sent.Err);
  // When the address was a role, the reply names both: "coder" held by s1 prints "sent to s1
  // (addressed as coder)".
  if (*resolved == to) {
    io.Out << base::Sprintf("sent to %s (id %s)\n", to, sent.ID);
  } else {
    io.Out << base::Sprintf("sent to %s (addressed as %s) (id %s)\n", *resolved, to, sent.ID);
  }
  return {};
}

base::Result<> CmdInbox(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (messageHelp(c)) return {};
  bool all = false, ids = false;
  for (const auto& a : args) {
    if (a == "--all") all = true;
    if (a == "--ids") ids = true;
  }
  auto seat = resolveMessageSeat(ctx, c, io);
  if (!seat) return base::Fail(seat.error());
  // The flag is passed inverted: without --all the last argument is true and asks for the narrower
  // listing.
  auto msgs = c.Inbox(ctx, seat->Cfg.Project, seat->Name, !all);
  if (!msgs) return base::Fail(msgs.error());
  // Output for scripts: one id and sender per line with a tab between, and nothing at all for an
  // empty inbox. This has to stay ahead of the "(no messages)" check, or that text would end up in
  // the list.
  if (ids) {
    for (const auto& m : *msgs) {
      io.Out << base::Sprintf("%s\t%s\n", ForTerminal(m.ID, Breaks::Fold), ForTerminal(m.Sender, Breaks::Fold));
    }
    return {};
  }
  if (msgs->empty()) {
    io.Out << "(no messages)\n";
    return {};
  }
  TableWriter table;
  table.Add("ID\tFROM\tTO\tKIND\tACK\tWHEN\tBODY");
  for (const auto& m : *msgs) {
    // The seven cells are split by tabs and must keep the order of the header above.
    table.Add(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s", m.ID, m.Sender, m.Recipient, m.Kind, m.Acked ? "✓" : "",
                            ago(m.TS), m.Body));
  }
  table.Flush(io.Out);
  return {};
}

base::Result<> CmdMsgAck(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  // The lambda captures by reference, which holds because the helper calls it before returning.
  return messageStateCommand(ctx, c, args, io, "ack", "acked %s (for %s)\n",
                             [&](const std::string& id, const std::string& me) { return c.AckMessage(ctx, id, me); });
}

base::Result<> CmdMsgMarkRead(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io) {
  return messageStateCommand(
      ctx, c, args, io, "read", "marked %s read (for %s)\n",
      [&](const std::string& id, const std::string& me) { return c.MarkReadMessage(ctx, id, me); });
}

base::Result<> CmdMsgUnread(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  return messageStateCommand(
      ctx, c, args, io, "unread", "marked %s unread (for %s)\n",
      [&](const std::string& id, const std::string& me) { return c.UnreadMessage(ctx, id, me); });
}

base::Result<> CmdMsgShow(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                          const Streams& io) {
  if (messageHelp(c)) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto msg show <id>"));
  const std::string& id = args.front();
  // Opening marks a message read, so an id of a task is never opened, and
  // nothing is opened while the id's kind is unknown.
  auto tasks = ListTasks(c, ctx, "", "");
  // A failed task lookup stops the command here, because going on could mark something read that
  // was never identified.
  if (!tasks) {
    return base::Fail(base::Errorf(
        "refusing to open %s: the task lookup did not complete, so this id's kind is unknown and `msg show` POSTs.\n  "
        "task lookup: %v\nRetry, or use `zelto task show %s` if it is a task.",
        id, tasks.error(), id));
  }
  // The whole id has to match. A hit is answered with the task's own details, so the user sees
  // what the id stands for without anything being opened.
  for (const auto& t : *tasks) {
    if (t.ID != id) continue;
    return base::Fail(base::Errorf(
        "%s is a TASK, not a message — refusing to open it, because `msg show` POSTs and would mark a message read.\n  "
        "type=%s status=%s project=%s\n  brief: %s\nUse `zelto task show %s` to read it.",
        id, t.Type, t.Status, t.Project, firstBriefLine(t.Brief), id));
  }
  auto seat = resolveMessageSeat(ctx, c, io);
  if (!seat) return base::Fail(seat.error());
  auto m = c.OpenMessage(ctx, id, seat->Name);
  if (!m) {
    return base::Fail(base::Errorf(
        "%s resolves as neither a task nor a message.\n  task lookup:    completed, %d task(s) returned, none with "
        "that id\n  message lookup: %v",
        id, tasks->size(), m.error()));
  }
  // ReadAt is read as the state before this call: a first open prints "unread before this open", a
  // second one "already read" with the age.
  const std::string state = m->ReadAt > 0 ? "already read " + ago(m->ReadAt) : "unread before this open";
  auto one = [](const std::string& s) { return ForTerminal(s, Breaks::Fold); };
  // The header fields are folded so that each stays on its own line, while the body keeps its line
  // breaks.
  io.Out << base::Sprintf(
      "id       %s\nfrom     %s\nto       %s\nkind     %s\nsent     %s\ndelivered %s\nacked    %s\nstate    %s\n\n%s\n",
      one(m->ID), one(m->Sender), one(m->Recipient), one(m->Kind), ago(m->TS), deliveredAge(m->DeliveredAt),
      m->Acked ? "yes" : "no", state, ForTerminal(m->Body, Breaks::Keep));
  return {};
}

base::Result<> CmdMsgStatus(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io) {
  if (messageHelp(c)) return {};
  if (args.empty()) return base::Fail(base::NewError("usage: zelto msg status <id>"));
  auto seat = resolveMessageSeat(ctx, c, io);
  if (!seat) return base::Fail(seat.error());
  auto st = c.MessageStatus(ctx, args.front(), seat->Name);
  if (!st) return base::Fail(st.error());
  const wire::Message& m = st->Message;
  // The finished line is cleaned in one go, and the newline is written separately so that folding
  // does not touch it.
  io.Out << ForTerminal(base::Sprintf("message %s  from %s  to %s  kind %s  sent %s", m.ID, m.Sender, m.Recipient,
                                      m.Kind, ago(m.TS)),
                        Breaks::Fold)
         << "\n";
  // A missing list and an empty one are treated alike, and both end in the notice below.
  const std::vector<wire::MessageDelivery> rows = st->Deliveries.value_or(std::vector<wire::MessageDelivery>{});
  if (rows.empty()) {
    io.Out << "\n⛔ NO DELIVERY ROWS — this message was stored but delivered to nobody.\n";
    return {};
  }
  TableWriter table;
  table.Add("RECIPIENT\tDELIVERED\tREAD\tACKED");
  int64_t read = 0, acked = 0;
  for (const auto& d : rows) {
    read += d.ReadAt > 0 ? 1 : 0;
    acked += d.AckedAt > 0 ? 1 : 0;
    table.Add(base::Sprintf("%s\t%s\t%s\t%s", d.Recipient, deliveredAge(d.DeliveredAt), deliveredAge(d.ReadAt),
                            d.AckedAt > 0 ? "✓" : "—"));
  }
  table.Flush(io.Out);
  // The first figure is the number of rows; the other two count rows with a timestamp above zero.
  // Three rows, two of them read and one acked, give "3 delivered · 2 read · 1 acked".
  io.Out << base::Sprintf("\n%d delivered · %d read · %d acked\n", rows.size(), read, acked);
  return {};
}

}  // namespace zk::cli
