// Lessons, roadmaps and messages as seats run them, against this build's
// coordinator serving a playbook directory: each seat with its own
// configuration directory and session-capable token; rows are read and
// aged with the sqlite3 program.
#include "base/json.h"
#include "program_test.h"

namespace {

using namespace zelto_testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes a small playbook, then starts the coordinator on it. The tests drive the program through
// Run, create tasks with direct requests to the coordinator, and use SQL to look at stored rows or
// to force a state.
class CoordinationProgram : public SeatsProgram {
 protected:
  void SetUp() override {
    SeatsProgram::SetUp();
    playbook_ = Home("playbook");
    auto put = [&](const std::string& rel, const std::string& text) {
      fs::create_directories(fs::path(playbook_ + "/" + rel).parent_path());
      std::ofstream(playbook_ + "/" + rel) << text;
    };
    // The five files are five different cases: two entries that match by tag, one that also names
    // a role, one without tags, and one whose tag is refused. The counts expected in
    // LessonsAddAndForTask depend on this set.
    put("schema.md", "# Schema changes\n\n<!-- zelto-tags: risk:schema -->\n\nCheck the down path.\n");
    put("go/errors.md", "# Wrap errors\n<!-- zelto-tags: language:go -->\nWith %w.\n");
    put("reviewer.md", "# Reviewer checklist\n<!-- zelto-tags: stage:review -->\n<!-- zelto-role: reviewer -->\n");
    put("notes.md", "# Untagged notes\nNothing to match.\n");
    put("bad.md", "# Bad\n<!-- zelto-tags: risk:nope -->\n");
    StartCoordinator({"-playbook-dir", playbook_});
  }
  // Runs with the seat's own environment, so the session is recorded in that seat's configuration
  // directory and its later commands can find it.
  void Register(const seat& s, const std::string& name, const std::string& role) {
    run r = Run({"session", "register", "--name", name, "--role", role}, s.env);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // An environment that works by token, without a registered session. It reads the coordinator's
  // address, so it can be built only once SetUp has started one.
  std::map<std::string, std::string> Admin() {
    return {{"HOME", Home("admin")},
            {"ZELTO_CONFIG_DIR", Home("admin") + "/cfg"},
            {"ZELTO_COORDINATOR", coord_->URL()},
            {"ZELTO_TOKEN", admin_}};
  }
  // Posts straight to the coordinator, so the body can hold whatever task fields a test needs. An
  // answer without an id gives an empty string.
  std::string NewTask(const std::string& body) {
    auto a = coord_->Raw("POST", "/tasks", admin_, body);
    EXPECT_EQ(a.Status, 200) << a.Body;
    auto v = zk::base::json::Parse(a.Body);
    const auto* id = v ? v->Find("id") : nullptr;
    return id == nullptr ? "" : id->Text;
  }
  // The id in "... (id <id>)\n".
  static std::string SentID(const std::string& out) {
    // The search runs from the end because an earlier bracket may come first. In "sent to s1
    // (addressed as coder) (id m1)" the marker is at 32 and the closing bracket at 38, so 38 - 32
    // - 4 = 2 characters are taken from 36: "m1".
    const size_t at = out.rfind("(id ");
    if (at == std::string::npos) return "";
    return out.substr(at + 4, out.find(')', at) - at - 4);
  }

  std::string playbook_;
};

TEST_F(CoordinationProgram, LessonsAddAndForTask) {
  // A directory of its own, not the one the coordinator serves. The lesson added here therefore
  // does not change the counts that for-task reports below.
  const std::string pb = Home("local-pb");
  const std::vector<std::string> add = {"lessons",
                                        "add",
                                        "db-migrations",
                                        "--title",
                                        "Schema changes",
                                        "--tags",
                                        "risk:schema,risk:schema,go",
                                        "--role",
                                        "reviewer",
                                        "--body",
                                        "Check the down path.",
                                        "--dir",
                                        pb};
  auto env = Admin();
  run r = Run(add, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The stored tags are tidied: the repeated risk:schema is written once, "go" becomes
  // language:go, and the list is in alphabetical order.
  EXPECT_EQ(fileText(pb + "/db-migrations.md"),
            "# Schema changes\n\n<!-- zelto-tags: language:go, risk:schema -->\n<!-- zelto-role: reviewer -->\n\n"
            "Check the down path.\n");
  // The program echoes the tags as they were typed, repeat and short form included, in contrast to
  // what went into the file.
  EXPECT_THAT(r.out, StartsWith("wrote " + pb + "/db-migrations.md\ntags: risk:schema risk:schema go\n"));
  r = Run(add, env);
  // A second run with the same name is refused instead of replacing the lesson.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto lessons: db-migrations.md already exists in the playbook corpus: "));

  const std::string task = NewTask(R"({"brief":"migrate","type":"execute","tags":["risk:schema","language:go"]})");
  r = Run({"lessons", "for-task", task, "--stage", "review", "--role", "reviewer"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The tags were posted with risk:schema first and are listed with language:go first, so the
  // order is not that of the request. The rejected entry is announced ahead of the results.
  EXPECT_THAT(r.out, StartsWith("task " + task +
                                " · stage review · role reviewer\n"
                                "task tags: language:go risk:schema\n"
                                "\n⛔ 1 PLAYBOOK ENTRY WAS REJECTED AND NOT DELIVERED."));
  // The file and line of the rejected tag: the tag comment is the second line of bad.md.
  EXPECT_THAT(r.out, HasSubstr("   bad.md:2: "));
  // reviewer.md is listed here and not among the matching entries; it is the one file in the
  // corpus that names a role, and that role was asked for.
  EXPECT_THAT(r.out, HasSubstr("\nSTANDING CHECKLIST (1)\n  reviewer.md  "));
  EXPECT_THAT(r.out, HasSubstr("\nMATCHING ENTRIES (2)\n  go/errors.md  "));
  EXPECT_THAT(r.out, HasSubstr("\n  schema.md     "));
  // Five files are scanned. Three count as tagged: schema.md, go/errors.md and reviewer.md;
  // notes.md has no tags and bad.md was rejected. The two matched are the entries listed by tag,
  // so the checklist file is not in that number.
  EXPECT_THAT(r.out, HasSubstr("\n5 file(s) scanned, 3 tagged, 2 matched, 2 returned ("));
  EXPECT_EQ(r.out.find("TRUNCATED"), std::string::npos);

  // A task without tags; a coordinator's refusal.
  const std::string bare = NewTask(R"({"brief":"untagged","type":"execute"})");
  r = Run({"lessons", "for-task", bare, "--stage", "execute"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("task tags: (none) — under an exact tag match"));
  r = Run({"lessons", "for-task", "nope", "--stage", "execute"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelto lessons: task nope not found\n");

  // A coordinator over an empty corpus says it read nothing at all.
  const std::string empty = Home("empty-pb");
  // Runs beside the fixture's coordinator with its own tasks and tokens, so the task has to be
  // created there; an id from the first one would mean nothing to it.
  zk::client::testing::RealCoordinator other("ZK_HARNESS_DIR_EMPTY", {"-playbook-dir", empty});
  auto t = other.Raw("POST", "/tasks", other.AdminToken(), R"({"brief":"x","type":"execute","tags":["language:go"]})");
  ASSERT_EQ(t.Status, 200) << t.Body;
  const std::string id = zk::base::json::Parse(t.Body)->Find("id")->Text;
  // Address and token change together, because the token in env was issued by the fixture's
  // coordinator.
  env["ZELTO_COORDINATOR"] = other.URL();
  env["ZELTO_TOKEN"] = other.AdminToken();
  r = Run({"lessons", "for-task", id, "--stage", "execute"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n0 file(s) scanned, 0 tagged, 0 matched, 0 returned (0 bytes of a "));
  // Zero results from an empty corpus must not read like zero matches in a full one, so the
  // warning is separate from the counts.
  EXPECT_THAT(r.out, HasSubstr("⛔ THE COORDINATOR SCANNED ZERO FILES."));
}

TEST_F(CoordinationProgram, Roadmaps) {
  auto env = Admin();
  run r = Run({"roadmap", "new", "--project=default", "--title", "Q3"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The id is whatever stands before the first double blank. The next check rebuilds the whole
  // line from it, so a wrong cut or extra output would fail there.
  const std::string roadmap = r.out.substr(0, r.out.find("  "));
  EXPECT_EQ(r.out, roadmap + "  default  Q3\n");
  r = Run({"roadmap", "ls", "--project", "default"}, env);
  EXPECT_EQ(r.out, zk::base::Sprintf("%-18s %s\n%-18s %s\n", "ID", "TITLE", roadmap, "Q3"));
  EXPECT_EQ(Run({"roadmap", "ls", "--project", "other"}, env).out, "no roadmaps in project other\n");
  EXPECT_EQ(Run({"roadmap", "items", roadmap}, env).out, "roadmap " + roadmap + " has no items\n");

  r = Run({"roadmap", "item", "add", roadmap, "--title", "Migrate", "--intent", "move the table"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string item = r.out.substr(0, r.out.find("  "));
  EXPECT_EQ(r.out, item + "  Migrate\n");
  r = Run({"roadmap", "item", "add", roadmap, "--title", "First", "--priority", "1"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = r.out.substr(0, r.out.find("  "));

  // Files are separated by commas but done-checks by semicolons, since a check is a command that
  // may itself hold a comma. "make test; grep -q x, y" is two checks, the second being "grep -q x,
  // y".
  r = Run({"roadmap", "item", "slice", item, "--difficulty", "70 strict", "--deps", first, "--files", "a.go,b.go",
           "--done-checks", "make test; grep -q x, y", "--risks", "schema", "--tags", "language:go"},
          env);
  ASSERT_EQ(r.code, 0) << r.err;
  // Lists are printed joined by blanks, which is why the two done-checks run together here. The
  // same text is reused to check the items listing.
  const std::string lines =
      "    difficulty:  70 strict\n    deps:        " + first +
      "\n    files:       a.go b.go\n    done-checks: make test grep -q x, y\n    risks:       schema\n"
      "    tags:        language:go\n";
  EXPECT_EQ(r.out,
            item + "  Migrate\n" + lines + "    ⚠ 1 risk flag(s) set: this slice's change cannot land automatically\n");
  r = Run({"roadmap", "items", roadmap}, env);
  // Migrate was added without a priority and is listed as p3, while First keeps the 1 it was
  // given. The slice lines must come straight after their item.
  EXPECT_THAT(r.out, HasSubstr(zk::base::Sprintf("%s  p3  %-11s Migrate\n", item, "planned") + lines));
  EXPECT_THAT(r.out, HasSubstr(zk::base::Sprintf("%s  p1  %-11s First\n", first, "planned")));

  // The coordinator judges the slice; the refusal comes through whole.
  r = Run({"roadmap", "item", "slice", item, "--pipeline", "no-such-pipeline"}, env);
  // The pipeline name is not turned down by the program itself: the message quotes the PUT request
  // that the coordinator refused.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto roadmap: set slice on item " + item + ": PUT /roadmaps/items/"));
  // Only the id: every field cleared.
  r = Run({"roadmap", "item", "slice", item}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, item + "  Migrate\n");
  // The command replaces the slice as a whole and does not merge into it, so options left out are
  // cleared. The row shows numbers back at 0 and lists back at empty.
  EXPECT_EQ(SQL("SELECT difficulty, strict, deps, files, done_checks FROM roadmap_items WHERE id = '" + item + "'"),
            "0|0|[]|[]|[]\n");

  // Two starts, one task (a task needs the slice's pipeline).
  ASSERT_EQ(Run({"roadmap", "item", "slice", item, "--pipeline", "execute-review"}, env).code, 0);
  r = Run({"roadmap", "item", "start", item}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith(" created from roadmap item " + item + "\n"));
  // The second start asks for different capabilities and still prints the same line, id included,
  // so a repeated start hands back the existing task and makes no other.
  EXPECT_EQ(Run({"roadmap", "item", "start", item, "--caps", "can-code"}, env).out, r.out);
  // Offset 5 steps over the first word and its blank, and the id runs to the next blank. For "task
  // t1 created" that blank is at 7, which gives 7 - 5 = 2 characters.
  const std::string task = r.out.substr(5, r.out.find(' ', 5) - 5);
  // The reactor may have started the task's pipeline meanwhile, its stage
  // tasks made before the pipeline records them; they carry no pipeline of
  // their own, a start does.
  EXPECT_EQ(SQL("SELECT count(*) FROM tasks WHERE pipeline = 'execute-review'"), "1\n");
  EXPECT_EQ(SQL("SELECT task_id FROM roadmap_items WHERE id = '" + item + "'"), task + "\n");
  EXPECT_THAT(Run({"roadmap", "items", roadmap}, env).out, HasSubstr("    task:        " + task + "\n"));
}

TEST_F(CoordinationProgram, Messages) {
  // Two seats get sessions and roles; the third stays unregistered on purpose, to show what a seat
  // without a session is told.
  seat s1 = Seat("s1"), s2 = Seat("s2"), lone = Seat("lone");
  Register(s1, "s1", "coder");
  Register(s2, "s2", "reviewer");
  // A session-less seat stops before the coordinator.
  run r = Run({"msg", "send", "coder", "hi"}, lone.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("zelto msg: no session registered in " + lone.dir + "/config.json"));

  r = Run({"msg", "send", "coder", "hi"}, s2.env);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string m = SentID(r.out);
  // The address was a role, and the answer names both the holder it resolved to and the word that
  // was typed.
  EXPECT_EQ(r.out, "sent to s1 (addressed as coder) (id " + m + ")\n");
  // Sent as typed; the coordinator stores the holder it resolves.
  EXPECT_EQ(SQL("SELECT sender, recipient, body FROM messages WHERE id = '" + m + "'"), "s2|s1|hi\n");
  // The --ids form prints one line per message, the id and the sender with a tab between them. The
  // sender's own inbox stays empty.
  EXPECT_EQ(Run({"inbox", "--ids"}, s1.env).out, m + "\ts2\n");
  EXPECT_EQ(Run({"inbox", "--ids"}, s2.env).out, "");
  r = Run({"inbox"}, s1.env);
  EXPECT_THAT(r.out, StartsWith("ID  "));
  EXPECT_THAT(r.out, HasSubstr(m + "  s2    s1  msg        "));

  // Opening twice: the second open knows it was read.
  r = Run({"msg", "show", m}, s1.env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("id       " + m + "\nfrom     s2\nto       s1\nkind     msg\nsent     "));
  // Opening a message marks it read, so the state line tells how things stood before this open.
  // Without that the reader could not tell a first open from a later one.
  EXPECT_THAT(r.out, HasSubstr("\nacked    no\nstate    unread before this open\n\nhi\n"));
  EXPECT_THAT(Run({"msg", "show", m}, s1.env).out, HasSubstr("\nstate    already read "));
  EXPECT_EQ(Run({"msg", "unread", m}, s1.env).out, "marked " + m + " unread (for s1)\n");
  EXPECT_EQ(Run({"msg", "ack", m}, s1.env).out, "acked " + m + " (for s1)\n");
  // Acknowledging takes the message out of the inbox even though it was marked unread just before.
  EXPECT_EQ(Run({"inbox", "--ids"}, s1.env).out, "");
  r = Run({"msg", "status", m}, s2.env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("message " + m + "  from s2  to s1  kind msg  sent "));
  EXPECT_THAT(r.out, HasSubstr("RECIPIENT  DELIVERED  READ  ACKED\ns1         "));
  // Read is 0 although the message was opened twice: marking it unread took that back, and the
  // acknowledgement did not set it again.
  EXPECT_THAT(r.out, EndsWith("\n1 delivered · 0 read · 1 acked\n"));

  // No delivery rows: said instead of an empty table.
  SQL("DELETE FROM message_delivery WHERE message_id = '" + m + "'");
  // The message row is still there, so the lookup succeeds. Only its delivery rows were removed,
  // by SQL, to force this state.
  r = Run({"msg", "status", m}, s2.env);
  EXPECT_THAT(r.out, EndsWith("\n\n⛔ NO DELIVERY ROWS — this message was stored but delivered to nobody.\n"));

  // A task id is never opened.
  const std::string task = NewTask(R"({"brief":"first line\nsecond","type":"execute"})");
  // The id of a task is refused before anything is opened. The brief holds two lines, since the \n
  // is a JSON escape, and the refusal quotes the first.
  r = Run({"msg", "show", task}, s1.env);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelto msg: " + task +
                       " is a TASK, not a message — refusing to open it, because `msg show` POSTs and would mark a "
                       "message read.\n  type=execute status=queued project=default\n  brief: first line\nUse `zelto "
                       "task show " +
                       task + "` to read it.\n");
  r = Run({"msg", "show", "nosuch"}, s1.env);
  EXPECT_EQ(r.code, 1);
  // Both lookups are reported, so the reader can tell "looked and not found" from "could not
  // look". The one task returned is the one created just above.
  EXPECT_THAT(r.err, StartsWith("zelto msg: nosuch resolves as neither a task nor a message.\n  task lookup:    "
                                "completed, 1 task(s) returned, none with that id\n  message lookup: "));

  // The address forms.
  EXPECT_EQ(coord_->Raw("POST", "/workers/register", admin_, R"({"name":"h1:tester"})").Status, 200);
  // Two names now end in the same role, which the bare word "tester" below cannot choose between.
  EXPECT_EQ(coord_->Raw("POST", "/workers/register", admin_, R"({"name":"h2:tester"})").Status, 200);
  r = Run({"msg", "send", "all", "to everyone"}, s2.env);
  EXPECT_THAT(r.out, StartsWith("sent to all (id "));
  EXPECT_EQ(coord_->Raw("POST", "/workers/register", admin_, R"({"name":"w:coder"})").Status, 200);
  r = Run({"msg", "send", "w:coder", "live seat"}, s2.env);
  EXPECT_THAT(r.out, StartsWith("sent to w:coder (id "));
  // The status is changed by SQL so the test need not wait for the worker to go stale. The same
  // address that reached w:coder a moment ago now falls to s1, the live holder of the role after
  // the colon.
  SQL("UPDATE workers SET status = 'offline' WHERE name = 'w:coder'");
  r = Run({"msg", "send", "w:coder", "stale seat"}, s2.env);
  EXPECT_THAT(r.out, StartsWith("sent to s1 (addressed as w:coder) (id "));
  // Counted after the last accepted send, so that the refusals that follow can be shown to store
  // nothing.
  const size_t before = std::stoul(SQL("SELECT count(*) FROM messages"));
  // Three ways for an address to fail: a role after the colon that nobody holds, a bare role that
  // is offered two full names, and a word that fits neither form. The 5 names in the last text are
  // s1, s2, h1:tester, h2:tester and w:coder, which still counts while offline.
  struct Case {
    std::string to, err;
  } cases[] = {
      {"ghost:auditor",
       "refusing to send: \"ghost:auditor\" names the role \"auditor\", which no registered worker holds — no live "
       "inbox can match it; run `zelto workers` to see which roles are staffed"},
      {"tester",
       "refusing to send: \"tester\" is not a deliverable address — no registered session is named that, and no "
       "registered worker holds that role; did you mean h1:tester or h2:tester?"},
      {"a:b:c",
       "refusing to send: \"a:b:c\" is not a deliverable address — no registered session is named that, and no "
       "registered worker holds that role; run `zelto workers` to see the 5 registered names"},
  };
  for (const auto& c : cases) {
    r = Run({"msg", "send", c.to, "x"}, s2.env);
    EXPECT_EQ(r.code, 1) << c.to;
    EXPECT_EQ(r.err, "zelto msg: " + c.err + "\n");
  }
  r = Run({"msg", "send", "coder", "several", "words"}, s2.env);
  EXPECT_EQ(r.code, 1);
  // A body typed without quotes is refused. Sending just its first word would lose the rest
  // without the sender noticing.
  EXPECT_THAT(r.err, StartsWith("zelto msg: unexpected argument \"words\""));
  EXPECT_EQ(std::stoul(SQL("SELECT count(*) FROM messages")), before);

  // The body from a file, or from standard input.
  std::ofstream(s2.home + "/body.txt") << "line one\nline two\n";
  r = Run({"msg", "send", "reviewer", "--kind", "task", "--file", s2.home + "/body.txt"}, s2.env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The role resolves to s2, which is also the sender, so a seat can write to itself.
  EXPECT_EQ(r.out, "sent to s2 (addressed as reviewer) (id " + SentID(r.out) + ")\n");
  // The body keeps the file's last newline, and sqlite3 adds one after the row, which accounts for
  // the two at the end.
  EXPECT_EQ(SQL("SELECT kind, body FROM messages WHERE id = '" + SentID(r.out) + "'"), "task|line one\nline two\n\n");
  r = Run({"msg", "send", "--file", "-", "s1"}, s2.env, "piped body");
  ASSERT_EQ(r.code, 0) << r.err;
  // The piped text had no newline; the one here is again from sqlite3. The flag also stood before
  // the recipient in this command, so their order is free.
  EXPECT_EQ(SQL("SELECT body FROM messages WHERE id = '" + SentID(r.out) + "'"), "piped body\n");
}

}  // namespace
