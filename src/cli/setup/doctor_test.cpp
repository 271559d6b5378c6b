// The doctor's sections, self-update's decisions, diag and stats, against
// a scripted coordinator and channel on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/format.h"
#include "base/netaddr_test.h"
#include "cli/routes_workers.h"
#include "cli/setup/doctor_internal.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "version/version.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Wall clock in whole Unix seconds. The fleet tests read it once, build heartbeats and timestamps
// from that value and hand the same value to the check as now, so the ages come out exact however
// long the test takes.
int64_t docNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts lines, not occurrences: a line that holds the part twice still adds one. The reviewer
// staffing test uses it to see how many tasks were reported.
size_t countLinesWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Joins finished JSON objects with commas, and an empty vector gives "[]". The objects go in as
// they are, with no escaping or check, so a malformed one surfaces only when the worker list is
// decoded.
std::string workersJSON(const std::vector<std::string>& objects) {
  std::string s = "[";
  for (size_t i = 0; i < objects.size(); ++i) s += (i ? "," : "") + objects[i];
  return s + "]";
}

// --- pure pieces ---

TEST(DoctorText, AgesAndCells) {
  // The pairs sit on both sides of each change of unit. Units are cut off and not rounded: 3599 s
  // is still 59m, and 86399 s is still 23h.
  const std::pair<int64_t, std::string> ages[] = {{0, "never"},  {-5, "never"}, {59, "59s"},    {60, "1m"},
                                                  {3599, "59m"}, {3600, "1h"},  {86399, "23h"}, {86400, "1d"}};
  const int64_t now = 1'000'000;
  // Entries of zero or less are passed as the timestamp itself, since an unset time is what reads
  // "never". Subtracting them from now would give a time at or just after now, and "0s" instead.
  // The others become now minus the age.
  for (const auto& [ago, want] : ages) EXPECT_EQ(humanAge(ago <= 0 ? ago : now - ago, now), want) << ago;
  EXPECT_EQ(humanAge(now + 10, now), "0s");  // a clock ahead of ours

  // Sixty is the widest cell that stays whole. One character more and the text is cut to 57 so
  // that the three dots bring it back to 60.
  const std::string sixty(60, 'x');
  EXPECT_EQ(doctorCell(sixty), sixty);
  EXPECT_EQ(doctorCell(sixty + "y"), std::string(57, 'x') + "...");
  // Code points, not bytes.
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so the string is 120 bytes but 60 code points.
  // A limit counted in bytes would cut it, perhaps in the middle of a letter.
  for (int i = 0; i < 60; ++i) accents += "é";
  EXPECT_EQ(doctorCell(accents), accents);
}

TEST(DoctorText, CommitsAndIssueReferences) {
  // The commit is the part after the build number. A version that stops at the build, or has no
  // build at all, gives an empty string and not an error.
  EXPECT_EQ(ParseCommit("0.1.0+3550.abc123"), "abc123");
  EXPECT_EQ(ParseCommit("0.1.0+3550"), "");
  EXPECT_EQ(ParseCommit("0.1.0"), "");
  // "#14b" is no reference because a letter follows the digits. Repeats are kept and the order is
  // that of the text, so 12 appears twice before 7.
  EXPECT_EQ(IssueRefs("fix #12 and #14b, again #12 (#7)"), (std::vector<int64_t>{12, 12, 7}));
  // Only a bracketed group at the very end is removed, together with the spaces around it. A group
  // in the middle stays, and a subject that is nothing but such a group becomes empty.
  EXPECT_EQ(trimTrailingIssueRefs("land the thing (#12, #14)  "), "land the thing");
  EXPECT_EQ(trimTrailingIssueRefs("keep (#12) inside"), "keep (#12) inside");
  EXPECT_EQ(trimTrailingIssueRefs("(#3)"), "");
}

TEST(DoctorText, DriftNotesNameWhatIsNotRunning) {
  // Newest first, so the position of the running commit is the number of changes it lacks: "run"
  // at index 3 lacks n1, n2 and n3, and "n2" at index 1 lacks only n1.
  const std::vector<CommitEntry> log = {{"n1", "newest change (#12, #14)"}, {"n2", "b"}, {"n3", "c"}, {"run", "d"}};
  auto source = [&](const base::Context&, int n) -> base::Result<std::vector<CommitEntry>> {
    // Pins how far back the note asks the log to go. A commit older than these 50 entries could
    // not be found in it.
    EXPECT_EQ(n, 50);
    return log;
  };
  // Stands for a host where the log cannot be read. The note must then still say "behind", with
  // the reason in place of the count.
  auto failing = [](const base::Context&, int) -> base::Result<std::vector<CommitEntry>> {
    return base::Fail(base::NewError("no git"));
  };
  base::Context ctx;
  // The version carries build 5 and the newest is 6, so a note is due. It quotes the newest change
  // only, and its issue references are taken out of the subject and put after the closing quote.
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+5.run", 6, source),
            "behind: 3 merged changes not running here, incl. n1 \"newest change\" (#12, #14)");
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+5.n2", 6, source),
            "behind: 1 merged change not running here, incl. n1 \"newest change\" (#12, #14)");
  // The running commit heads the log, so there is nothing to count or name, and the bare word is
  // left although the build number is lower.
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+5.n1", 6, source), "behind");
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+5", 6, source), "behind (could not parse running commit)");
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+5.run", 6, failing), "behind (no commit log available)");
  // Build 6 against 6 is not behind, and "x" is no build number to compare. Both give an empty
  // note, even though the commit "run" is in the log and a count could be made.
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+6.run", 6, source), "");
  EXPECT_EQ(driftNoteWithConsequence(ctx, "0.1.0+x.run", 6, source), "");
}

TEST(DoctorText, GitLogIsReadNewestFirst) {
  // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string, and the
  // string holds the real path afterwards.
  std::string tmpl = (fs::temp_directory_path() / "zkgitlog-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // gitCommitLog takes no directory and reads the repository of the current one, so the whole
  // process has to move there for the call and back again.
  const fs::path was = fs::current_path();
  fs::current_path(tmpl);
  // Name, address and signing are set on the command itself, so the commits succeed on a machine
  // with no git identity or with signing turned on.
  const std::string git = "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false ";
  ASSERT_EQ(std::system((git + "init -q . && " + git + "commit -q --allow-empty -m first && " + git +
                         "commit -q --allow-empty -m 'second one (#9)'")
                            .c_str()),
            0);
  auto got = gitCommitLog(base::Context(), 50);
  // Moved back before the directory is removed and before the result is asserted on: a failed
  // ASSERT returns at once and would leave later tests in a directory that no longer exists.
  fs::current_path(was);
  fs::remove_all(tmpl);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Subject, "second one (#9)");
  EXPECT_EQ((*got)[1].Subject, "first");
  // The hash depends on the commit time and its short form on git's settings, so only a lower
  // bound on the length can be asserted.
  EXPECT_GE((*got)[0].SHA.size(), 7u);
}

TEST(DoctorPins, StateNotes) {
  // The first two numbers are the running build and the pin. The fourth argument is the channel's
  // build, and with false after it the note leaves the channel out.
  EXPECT_EQ(pinStateNote(3500, 3500, pinKind::Own, 0, false), "held at pin 3500");
  EXPECT_EQ(pinStateNote(3400, 3500, pinKind::Own, 3300, true), "below pin 3500, channel 3300 below the pin");
  EXPECT_EQ(pinStateNote(3550, 3500, pinKind::Coordinator, 3600, true),
            "above coordinator pin 3500, channel 3600 (above the pin, held back)");
  // A channel that stands exactly at the pin adds nothing to the note. Only a channel above or
  // below the pin is worth a clause.
  EXPECT_EQ(pinStateNote(3500, 3500, pinKind::Own, 3500, true), "held at pin 3500");
}

TEST(DoctorPins, ProbeURLs) {
  // The base URL ends in a slash on purpose. The expected URLs have a single slash before "update"
  // and "runner", so the trailing one must be dropped when paths are joined.
  Client c("http://coord:7000/", "tok");
  struct Case {
    bool coord;
    std::string source, binary, update_url;
    // An empty value means no probe and nothing to report. An empty url with a skip text means no
    // probe either, but the text is to be shown to the user.
    pinProbe want;
  } cases[] = {
      {true, "", "", "http://up//", {"http://up/v/7/manifest", false, ""}},
      {true, "x", "zelto", "", {}},
      {false, "", "zelto", "", {"", false, "pin reachability not checked (no updateBinary)"}},
      {false, "none", "zelto", "http://up", {}},
      {false, "coordinator", "", "", {"", false, "pin reachability not checked (no updateBinary)"}},
      {false, "coordinator", "zelto", "", {"http://coord:7000/update/cli/v/7/manifest", true, ""}},
      {false, "coordinator", "zelto-work", "", {"http://coord:7000/update/work/v/7/manifest", true, ""}},
      {false, "coordinator", "zelto-runner", "", {"http://coord:7000/runner/v/7/version", true, ""}},
      {false,
       "coordinator",
       "zk",
       "",
       {"", false, "pin reachability not checked (updateBinary \"zk\" is not zelto-runner, zelto-work or zelto)"}},
      {false, "http://chan/cli/", "zelto", "", {"http://chan/cli/v/7/manifest", false, ""}},
  };
  for (const auto& k : cases) {
    const pinProbe got = pinProbeURL(c, k.coord, k.source, k.binary, k.update_url, 7);
    EXPECT_EQ(got.url, k.want.url) << k.source << "/" << k.binary;
    EXPECT_EQ(got.authenticated, k.want.authenticated) << k.source << "/" << k.binary;
    EXPECT_EQ(got.skip, k.want.skip) << k.source << "/" << k.binary;
  }
}

TEST(DoctorPins, JudgementsProbeEachURLOnce) {
  FakeServer srv;
  // The four /…/v/3500 paths give the four outcomes of a probe: a version means published, 404
  // means not published, and a 200 without a version or a 502 leaves the pin unverified.
  srv.On("GET", "/ok/v/3500/manifest", Answer::JSON(200, R"({"version":"0.1.0+3500.a"})"));
  srv.On("GET", "/gone/v/3500/manifest", Answer::Text(404));
  srv.On("GET", "/empty/v/3500/manifest", Answer::JSON(200, "{}"));
  srv.On("GET", "/err/v/3500/manifest", Answer::Text(502));
  srv.On("GET", "/update/cli/v/3500/manifest", Answer::JSON(200, R"({"version":"0.1.0+3500.a"})"));
  Client c(srv.URL(), "sekret");
  base::Context ctx;
  // One cache is handed to every judgement below, which is what lets a second component with the
  // same pin reuse the first one's answer.
  pinProbes cache;
  const auto t = std::chrono::seconds(5);
  // Builds a plain probe: no token and no reason to skip. The two cases that need something else
  // write out their pinProbe themselves.
  auto probe = [&](const std::string& path) { return pinProbe{srv.URL() + path, false, ""}; };

  // Above its own published pin: a note, no problem.
  auto j = judgeAgainstPin(ctx, c, cache,
                           {.name = "CLI",
                            .build = 3550,
                            .pin = 3500,
                            .kind = pinKind::Own,
                            .probe = probe("/ok/v/3500/manifest"),
                            .probeTimeout = t});
  // The same numbers, build 3550 and pin 3500, are judged twice. With the component's own pin they
  // give a note only; as a follower of the coordinator they also give a problem.
  EXPECT_EQ(j.note, "above pin 3500");
  EXPECT_EQ(j.problem, "");
  EXPECT_FALSE(j.behind);
  // Following the coordinator and above its pin: a problem.
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "worker w",
                       .build = 3550,
                       .pin = 3500,
                       .kind = pinKind::Coordinator,
                       .probe = probe("/ok/v/3500/manifest"),
                       .probeTimeout = t});
  EXPECT_EQ(j.note, "above coordinator pin 3500");
  EXPECT_EQ(j.problem, "worker w is above the coordinator's pin 3500");
  // Two judgements have used this URL by now, so a count of one shows that the second answer came
  // from the cache.
  EXPECT_EQ(srv.Count("GET", "/ok/v/3500/manifest"), 1);
  // Not published: the problem names the URL, and the row is not behind.
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "worker w",
                       .build = 3400,
                       .pin = 3500,
                       .kind = pinKind::Own,
                       .probe = probe("/gone/v/3500/manifest"),
                       .probeTimeout = t});
  EXPECT_EQ(j.note, "pin 3500 not published");
  EXPECT_EQ(j.problem, "worker w: pin not published: 3500 (" + srv.URL() + "/gone/v/3500/manifest)");
  EXPECT_FALSE(j.behind);
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "worker w",
                       .build = 3400,
                       .pin = 3500,
                       .kind = pinKind::Own,
                       .probe = probe("/empty/v/3500/manifest"),
                       .probeTimeout = t});
  // An answer without a version proves nothing about the pin. The row therefore stays behind, as
  // 3400 is below 3500, and the doubt goes into a warning, whereas a 404 made it a problem and
  // took "behind" away.
  EXPECT_EQ(j.note, "below pin 3500; pin unverified (200 with no version)");
  EXPECT_TRUE(j.behind);
  EXPECT_EQ(j.problem, "");
  EXPECT_EQ(j.warning,
            "worker w: pin unverified (200 with no version): 3500 (" + srv.URL() + "/empty/v/3500/manifest)");
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "x",
                       .build = 3500,
                       .pin = 3500,
                       .kind = pinKind::Own,
                       .probe = probe("/err/v/3500/manifest"),
                       .probeTimeout = t});
  // The build equals the pin, so the verdict "held" stands by itself, and the failed probe is only
  // appended with its status.
  EXPECT_EQ(j.note, "held at pin 3500; pin unverified (status 502)");
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "x",
                       .build = 3500,
                       .pin = 3500,
                       .kind = pinKind::Own,
                       .probe = pinProbe{"", false, "why"},
                       .probeTimeout = t});
  // With no URL nothing is requested. The skip reason comes out as info, prefixed with the
  // component's name.
  EXPECT_EQ(j.info, "x: why");
  // Unreachable.
  j = judgeAgainstPin(
      ctx, c, cache,
      {.name = "x",
       .build = 3500,
       .pin = 3500,
       .kind = pinKind::Own,
       .probe = pinProbe{"http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()) + "/m", false, ""},
       .probeTimeout = t});
  // No HTTP status exists to quote when the connection itself fails, so the note uses a word where
  // the 502 case has a number.
  EXPECT_EQ(j.note, "held at pin 3500; pin unverified (unreachable)");

  // Authenticated probes carry the client's token; plain ones none.
  j = judgeAgainstPin(ctx, c, cache,
                      {.name = "CLI",
                       .build = 3500,
                       .pin = 3500,
                       .kind = pinKind::Own,
                       .probe = pinProbe{srv.URL() + "/update/cli/v/3500/manifest", true, ""},
                       .probeTimeout = t});
  // Goes through everything the server recorded, the earlier judgements included, so a token sent
  // along with any plain probe to this server would fail here.
  for (const auto& r : srv.Requests()) {
    if (r.Target == "/update/cli/v/3500/manifest") {
      EXPECT_EQ(r.Get("Authorization"), "Bearer sekret");
    } else {
      EXPECT_FALSE(r.Has("Authorization")) << r.Target;
    }
  }
}

TEST(DoctorChannel, ManifestOutcomes) {
  FakeServer srv;
  srv.On("GET", "/ok/manifest", Answer::JSON(200, R"({"version":"0.1.0+9.a"})"));
  srv.On("GET", "/bad/manifest", Answer::JSON(200, "[1]"));
  srv.On("GET", "/gone/manifest", Answer::Text(404));
  Answer slow = Answer::JSON(200, R"({"version":"0.1.0+9.a"})");
  // Three seconds is longer than the 1 s limit and the 200 ms caller's deadline used below, but
  // well under the 30 s limit, so in each slow case exactly one of the two deadlines can fire.
  slow.Delay = std::chrono::milliseconds(3000);
  srv.On("GET", "/slow/manifest", slow);
  base::Context ctx;
  EXPECT_EQ(*fetchChannelManifest(ctx, srv.URL() + "/ok", std::chrono::seconds(5)), "0.1.0+9.a");
  EXPECT_EQ(fetchChannelManifest(ctx, srv.URL() + "/gone", std::chrono::seconds(5)).error().Message(),
            "channel manifest: status 404");
  // An array is valid JSON but not a manifest object. Only the prefix is compared, since the rest
  // is the decoder's own wording.
  EXPECT_THAT(fetchChannelManifest(ctx, srv.URL() + "/bad", std::chrono::seconds(5)).error().Message(),
              ::testing::StartsWith("channel manifest decode: "));
  // The limit passed to the call is the one that ran out, so the message may name it: "after 1s".
  EXPECT_EQ(fetchChannelManifest(ctx, srv.URL() + "/slow", std::chrono::seconds(1)).error().Message(),
            "channel manifest: unreachable after 1s: context deadline exceeded");
  // A caller's deadline is not ours: no "after" wording.
  auto parent = base::WithTimeout(ctx, std::chrono::milliseconds(200));
  // The caller's 200 ms end long before the 30 s limit. Saying "unreachable after 30s" would be
  // untrue here, so the error must keep the general prefix and drop that wording.
  auto err = fetchChannelManifest(parent.ctx, srv.URL() + "/slow", std::chrono::seconds(30)).error().Message();
  parent.Cancel();
  EXPECT_THAT(err, Not(HasSubstr("unreachable after")));
  EXPECT_THAT(err, ::testing::StartsWith("channel manifest: "));
}

TEST(DoctorServed, StatesLinesAndFindings) {
  FakeServer srv;
  // The state header is what separates a missing file from other failures with status 500. The
  // body is only quoted in the printed line.
  srv.On("GET", "/runner/version",
         Answer::Text(500, "served binary missing: stat /x: no such file").With("X-Zelto-Served-State", "missing"));
  srv.On("GET", "/update/work/manifest", Answer::Text(403, "forbidden"));
  srv.On("GET", "/update/cli/manifest", Answer::JSON(200, R"({"version":"0.1.0+3550.a"})"));
  Client c(srv.URL(), "");
  std::ostringstream out;
  // The pin is 3500 and the channel 3600, so the served build 3550 lies between them and its line
  // needs both clauses.
  auto f = checkServedBinaries(base::Context(), c, out, 3500, 3600, true);
  EXPECT_EQ(out.str(),
            "\nserved binaries\n"
            "  served zelto-runner: MISSING, the configured file does not exist at the coordinator (status 500: served "
            "binary missing: stat /x: no such file)\n"
            "  served zelto-work: not checked, the coordinator refused this token (status 403: forbidden); the check "
            "needs a token this coordinator accepts\n"
            "  served zelto: 0.1.0+3550.a (above coordinator pin 3500, channel 3600 (above the pin, held back))\n");
  // The refused zelto-work check appears in neither list: a 403 tells about the token and nothing
  // about the file, so it must not turn into a finding.
  EXPECT_EQ(f.unreadable, std::vector<std::string>{"missing zelto-runner"});
  EXPECT_TRUE(f.notReported.empty());

  FakeServer other;
  // An answer without a body leaves the colon and text out after the status. A 401 also words the
  // advice differently from the 403 above: it names the role that the check needs.
  other.On("GET", "/runner/version", Answer::Text(401));
  // A state the doctor does not know counts the same as no state at all, so this goes to
  // notReported and not to unreadable.
  other.On("GET", "/update/work/manifest", Answer::Text(500, "boom").With("X-Zelto-Served-State", "weird"));
  // "dev" carries no build number to compare. The file was served and readable, so it lands in a
  // list of its own.
  other.On("GET", "/update/cli/manifest", Answer::JSON(200, R"({"version":"dev"})"));
  std::ostringstream out2;
  Client c2(other.URL(), "");
  f = checkServedBinaries(base::Context(), c2, out2, 0, 0, false);
  EXPECT_THAT(out2.str(), HasSubstr("  served zelto-runner: not checked, the coordinator refused this token (status "
                                    "401); the check needs role runner\n"));
  EXPECT_THAT(out2.str(), HasSubstr("  served zelto-work: NOT REPORTED, the coordinator answered without naming the "
                                    "file's state (status 500: boom)\n"));
  EXPECT_THAT(out2.str(), HasSubstr("  served zelto: version unknown (dev), refresh refuses to replace it\n"));
  EXPECT_EQ(f.notReported, std::vector<std::string>{"zelto-work"});
  EXPECT_EQ(f.unknownVersion, std::vector<std::string>{"zelto"});

  FakeServer none;  // 404 everywhere: not served, nothing said
  std::ostringstream out3;
  Client c3(none.URL(), "");
  f = checkServedBinaries(base::Context(), c3, out3, 0, 0, false);
  // The heading is missing as well: it is written only when there is at least one line to put
  // under it.
  EXPECT_EQ(out3.str(), "");
}

// --- the fleet checks, fed through a scripted coordinator ---

class DoctorFleet : public mail::testing::EnvTest {
 protected:
  // Each call has its own stream, so the returned text belongs to the checks made in that one call
  // and can be compared whole.
  std::string Run(const std::function<void(std::ostream&)>& check) {
    std::ostringstream out;
    check(out);
    return out.str();
  }
  // A fresh coordinator: a scripted answer cannot be taken back.
  void Fresh() {
    // The old server and client are destroyed here, so a reference obtained from S() or C() before
    // this call is dangling after it. The client must be built second, because it takes the new
    // server's URL.
    srv_ = std::make_unique<FakeServer>();
    c_ = std::make_unique<Client>(srv_->URL(), "t");
  }
  // Starts with a fresh server, so anything scripted earlier is gone: script the other answers
  // after this call. The list goes through the real request and decoding, and the result stays
  // usable when the server is replaced later.
  workerList Workers(const std::string& json) {
    Fresh();
    S().On("GET", "/workers", Answer::JSON(200, json));
    return ListWorkers(C(), ctx_);
  }
  // The server is made on first use, so a test that needs no worker list can begin by scripting
  // answers directly. C() does the same, and whichever comes first creates both.
  FakeServer& S() {
    if (!srv_) Fresh();
    return *srv_;
  }
  Client& C() {
    if (!srv_) Fresh();
    return *c_;
  }
  // Declared before the client so that it is destroyed after it, as members go in reverse order.
  std::unique_ptr<FakeServer> srv_;
  std::unique_ptr<Client> c_;
  base::Context ctx_;
};

TEST_F(DoctorFleet, UnroutableTasks) {
  const int64_t now = docNow();
  // Together the two workers hold both capabilities and reach tier 60, but neither holds both. A
  // heartbeat of 0 means the worker was never heard from.
  auto workers = Workers(workersJSON({
      R"({"id":"w1","name":"a","capabilities":["can-execute"],"maxTier":60,"lastHeartbeat":)" + std::to_string(now) +
          "}",
      R"({"id":"w2","name":"b","capabilities":["can-review"],"maxTier":40,"lastHeartbeat":0})",
  }));
  // T1 and T4 are above the fleet's 60, and tierStrict decides between "never" and "after the
  // grace window". T2 fails although each capability exists, since one worker must hold both. T3
  // at exactly 60 is not above the maximum.
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, R"([{"id":"T1","complexity":70,"tierStrict":true},
                                {"id":"T2","complexity":0,"requiredCaps":["can-execute","can-review"]},
                                {"id":"T3","complexity":60,"requiredCaps":["can-review"]},
                                {"id":"T4","complexity":61}])"));
  // T3's only holder of can-review was never heard from: routable, but
  // nothing claims it.
  EXPECT_EQ(Run([&](std::ostream& o) { checkUnroutableTasks(ctx_, C(), workers, o, now); }),
            "unroutable  T1  complexity 70 > fleet max tier 60 (strict: will never run)\n"
            "unroutable  T2  required caps [can-execute can-review] not held by any worker\n"
            "waiting  T3  every worker that could take it is paused or offline (\"b\" never heard from), so nothing "
            "claims it until one is back; a paused runner's local model server does not answer (its log says so)\n"
            "unroutable  T4  complexity 61 > fleet max tier 60 (will run after the 120s grace window)\n");
  // An empty list and a failed listing have different messages, but neither goes on to the tasks.
  // Judged against no workers, every queued task would look unroutable.
  EXPECT_EQ(
      Run([&](std::ostream& o) { checkUnroutableTasks(ctx_, C(), workerList{std::vector<wire::Worker>{}}, o, now); }),
      "queued-task routing not checked: no workers are registered\n");
  EXPECT_EQ(Run([&](std::ostream& o) { checkUnroutableTasks(ctx_, C(), base::Fail(base::NewError("x")), o, now); }),
            "queued-task routing not checked: the worker list is unavailable\n");
}

// A queued task is routable only while a worker that could take it claims:
// one paused (its model server down), stopped or silent claims nothing.
TEST_F(DoctorFleet, RoutingCountsOnlyClaimingWorkers) {
  const int64_t now = docNow();
  // 200 seconds without a heartbeat is long enough to count as silent, and it is the "3m20s" in
  // the expected text.
  const std::string hb = std::to_string(now), old = std::to_string(now - 200);
  // One idle worker is enough to make the task routable, whatever state the others are in. In the
  // second case "d" is live and idle but lacks the capability, so it neither helps nor appears
  // among the workers that could take the task.
  struct Case {
    std::string name;
    std::vector<std::string> workers;
    std::string want;
  } cases[] = {
      {"one idle",
       {R"({"id":"a","name":"a","status":"paused","capabilities":["can-execute"],"lastHeartbeat":)" + hb + "}",
        R"({"id":"b","name":"b","status":"idle","capabilities":["can-execute"],"lastHeartbeat":)" + hb + "}"},
       "all queued tasks are routable to the current fleet\n"},
      {"paused, stopped and silent",
       {R"({"id":"a","name":"a","status":"paused","capabilities":["can-execute"],"lastHeartbeat":)" + hb + "}",
        R"({"id":"b","name":"b","status":"offline","capabilities":["can-execute"],"lastHeartbeat":)" + hb + "}",
        R"({"id":"c","name":"c","status":"idle","capabilities":["can-execute"],"lastHeartbeat":)" + old + "}",
        R"({"id":"d","name":"d","status":"idle","capabilities":[],"lastHeartbeat":)" + hb + "}"},
       "waiting  T  every worker that could take it is paused or offline (\"a\" paused, \"b\" offline, \"c\" "
       "silent for 3m20s), so nothing claims it until one is back; a paused runner's local model server does not "
       "answer (its log says so)\n"},
  };
  for (const auto& c : cases) {
    auto workers = Workers(workersJSON(c.workers));
    S().On("GET", "/tasks?status=queued", Answer::JSON(200, R"([{"id":"T","requiredCaps":["can-execute"]}])"));
    EXPECT_EQ(Run([&](std::ostream& o) { checkUnroutableTasks(ctx_, C(), workers, o, now); }), c.want) << c.name;
  }
}

TEST_F(DoctorFleet, StrandedAwaitingAndStalled) {
  const int64_t now = docNow();
  // The dependencies are matched against the failed listing. F1 and F2 each get a line, in the
  // order of deps; D1 is not in that listing and is passed over, and F9 is failed but nothing
  // queued depends on it.
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, R"([{"id":"Q1","deps":["F1","D1","F2"]}])"));
  S().On("GET", "/tasks?status=failed", Answer::JSON(200, R"([{"id":"F1","status":"failed"},
                                                               {"id":"F2","status":"failed"},
                                                               {"id":"F9","status":"failed"}])"));
  EXPECT_EQ(Run([&](std::ostream& o) { checkStrandedTasks(ctx_, C(), o); }),
            "stranded  Q1  blocked by F1 (failed) — land or complete the dependency, or mark it done if its work is "
            "already on main\n"
            "stranded  Q1  blocked by F2 (failed) — land or complete the dependency, or mark it done if its work is "
            "already on main\n");

  // The full listing supplies the status of parents and stages for the two pipeline checks. It is
  // scripted once and serves both.
  S().On("GET", "/tasks", Answer::JSON(200, R"([{"id":"P1","status":"blocked"},{"id":"P2","status":"done"},
                                                  {"id":"D1","status":"done"},{"id":"R1","status":"failed"},
                                                  {"id":"R2","status":"queued"}])"));
  // P2 is done, so it is not waiting to land. PX is not among the tasks and is still reported,
  // with its status given as unavailable, because dropping it would hide an approved pipeline.
  // P1's branch is read out of its verdict text.
  S().On("GET", "/pipelines?status=approved",
         Answer::JSON(200, R"([{"parentTask":"P1","draftVerdict":"pass: branch=task/p1"},
                                 {"parentTask":"P2"},
                                 {"parentTask":"PX"}])"));
  EXPECT_EQ(Run([&](std::ostream& o) { checkAwaitingLandPipelines(ctx_, C(), o); }),
            "awaiting-land  P1  on branch task/p1 — run: zelto land P1\n"
            "awaiting-land  PX  (parent status unavailable) — run: zelto land PX\n"
            "2 pipelines are approved and awaiting land\n");
  // A project that lands by hand: the merge first, then the land that names
  // it, as task show says.
  S().On("GET", "/land-policy?project=default", Answer::JSON(200, R"({"project":"default","effect":"manual"})"));
  EXPECT_THAT(Run([&](std::ostream& o) { checkAwaitingLandPipelines(ctx_, C(), o); }),
              ::testing::StartsWith("awaiting-land  P1  on branch task/p1 — run: merge task/p1 into the base branch "
                                    "of the repository the drafter pushed it to (its checkout's origin) by hand and "
                                    "push it, then: zelto land P1 --branch task/p1 --head-sha <head sha>\n"));

  // 7200 s is exactly two hours and is reported as stalled; the pipeline at 7000 s, whose only
  // stage is done, is not.
  const std::string old = std::to_string(now - 7200);
  // A1 has only finished stages, done and failed, so nothing will move it. A2 has a queued review
  // and is still in progress. A4 has no update time to measure from. A5's stage is not in the task
  // listing, which counts as unresolved and does not keep the pipeline from being reported.
  S().On("GET", "/pipelines?status=active",
         Answer::JSON(200, R"([{"parentTask":"A1","draftTask":"D1","reviewTask":"R1","updated":)" + old + R"(},
                                 {"parentTask":"A2","draftTask":"D1","reviewTask":"R2","updated":)" +
                               old + R"(},
                                 {"parentTask":"A3","draftTask":"D1","updated":)" +
                               std::to_string(now - 7000) + R"(},
                                 {"parentTask":"A4","updated":0},
                                 {"parentTask":"A5","subtasks":["GONE"],"updated":)" +
                               old + "}]"));
  const std::string stalled = Run([&](std::ostream& o) { checkStalledPipelines(ctx_, C(), o, now); });
  EXPECT_EQ(stalled,
            "stalled  A1  stalled for 2h — stages: [done, failed]\n"
            "stalled  A5  stalled for 2h — stages: [(unresolved)]\n");
}

TEST_F(DoctorFleet, CheckFailuresSayWhatWasNotChecked) {
  // Nothing scripted: every listing answers 404.
  const std::string out = Run([&](std::ostream& o) {
    // The three checks write to one stream, and each must report its own failed listing without
    // stopping the next. Silence here would read as if nothing had been found.
    checkStrandedTasks(ctx_, C(), o);
    checkAwaitingLandPipelines(ctx_, C(), o);
    checkStalledPipelines(ctx_, C(), o, docNow());
  });
  EXPECT_THAT(out, HasSubstr("warning: could not fetch queued tasks for dependency check: "));
  EXPECT_THAT(out, HasSubstr("warning: could not fetch approved pipelines: "));
  EXPECT_THAT(out, HasSubstr("warning: could not fetch active pipelines: "));
}

TEST_F(DoctorFleet, ConfigPermissions) {
  const std::string dir = home_ + "/.zelto";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  // A directory open to others is no finding while it holds no config file. The expectation inside
  // the lambda covers the returned list, the outer one the printed text.
  EXPECT_EQ(Run([&](std::ostream& o) { EXPECT_TRUE(checkConfigPermissions(o).empty()); }), "");
  // Read permission for the group is already too much. With the file present the directory's 0755
  // counts as well, hence two findings, the directory first.
  Write(".zelto/config.json", "{}", fs::perms(0640));
  std::vector<configPermProblem> got;
  const std::string out = Run([&](std::ostream& o) { got = checkConfigPermissions(o); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "directory");
  EXPECT_EQ(out, "insecure config permissions: directory " + dir +
                     " is mode 0755 — readable beyond its owner (want 0700 or tighter); run: chmod 700 " + dir +
                     "\ninsecure config permissions: file " + dir +
                     "/config.json is mode 0640 — readable beyond its owner (want 0600 or tighter); run: chmod 600 " +
                     dir + "/config.json\n");
  // Only regular files count: a link is not followed.
  fs::remove(dir + "/config.json");
  // The target is 0644 and would be a finding if the link were followed. The directory is still
  // 0755 too, so an empty result also shows that a link does not count as a config file for the
  // directory's sake.
  Write("elsewhere.json", "{}", fs::perms(0644));
  fs::create_symlink(home_ + "/elsewhere.json", dir + "/runner.json");
  EXPECT_TRUE(checkConfigPermissions(std::cout).empty());
  // Has to come last, since the steps above find the directory through HOME. The check then warns
  // that it could not look, where an empty result alone would look like a pass.
  unsetenv("HOME");
  EXPECT_THAT(Run([&](std::ostream& o) { checkConfigPermissions(o); }),
              ::testing::StartsWith("warning: could not resolve the config directory for a permission check: "));
}

TEST(DoctorRoles, KeysLeasesAndStaffing) {
  // The capabilities are sorted before they are joined, so two tasks that list the same ones in a
  // different order fall into the same queue.
  EXPECT_EQ(roleKey({"b", "a"}), "a,b");
  EXPECT_EQ(roleKey({}), "(no required caps)");
  // The role is what follows the last colon. A name without a colon, or with nothing after it, has
  // no role.
  EXPECT_EQ(roleSuffix("h1:reviewer"), "reviewer");
  EXPECT_EQ(roleSuffix("a:b:c"), "c");
  EXPECT_EQ(roleSuffix("plain"), "");
  EXPECT_EQ(roleSuffix("h1:"), "");

  // A fixed time is enough here because gatherRoleHealth and the report below take now as an
  // argument and the tests make no requests.
  const int64_t now = 100000;
  // Tasks 1 and 2 share one queue and task 3 has the queue without capabilities. Task 4 is claimed
  // and no longer waits, so its "z" must not open a third queue.
  std::vector<wire::Task> tasks(4);
  tasks[0].ID = "1";
  tasks[0].RequiredCaps = {"b", "a"};
  tasks[0].Status = "queued";
  tasks[0].Created = now - 300;
  tasks[1].ID = "2";
  tasks[1].RequiredCaps = {"a", "b"};
  tasks[1].Status = "queued";
  tasks[1].Created = now - 10;
  tasks[2].ID = "3";
  tasks[2].Status = "queued";
  // Created 50 s in the future, as when two clocks disagree. The age must come out as 0 and not as
  // -50.
  tasks[2].Created = now + 50;
  tasks[3].ID = "4";
  tasks[3].RequiredCaps = {"z"};
  tasks[3].Status = "claimed";
  tasks[3].Created = now - 999;
  std::vector<wire::Worker> workers(2);
  workers[0].ID = "w1";
  workers[0].Name = "ab";
  workers[0].Capabilities = {"a", "b"};
  // Exactly at the limit of 120 s passed below, which still counts as live. One second more, as
  // set further down, does not.
  workers[0].LastHeartbeat = now - 120;
  workers[1].ID = "w2";
  workers[1].Name = "none";
  workers[1].LastHeartbeat = now - 121;
  auto h = gatherRoleHealth(tasks, workers, now, 120);
  ASSERT_EQ(h.queues.size(), 2u);
  EXPECT_EQ(h.queues["a,b"].QueuedItems, 2);
  // The age of a queue is that of its oldest task: 300 s for task 1 against 10 s for task 2.
  EXPECT_EQ(h.queues["a,b"].OldestItemAge, 300);
  EXPECT_EQ(h.queues["(no required caps)"].OldestItemAge, 0);
  EXPECT_TRUE(h.staffed["a,b"]);  // 120 s: still live
  workers[0].LastHeartbeat = now - 121;
  h = gatherRoleHealth(tasks, workers, now, 120);
  EXPECT_FALSE(h.staffed["a,b"]);
  // Work without required capabilities could go to any worker, but it still takes a live one, and
  // by now both have been silent for 121 s.
  EXPECT_FALSE(h.staffed["(no required caps)"]);
  // A paused or stopped seat heartbeats but claims nothing: it staffs no role.
  for (const char* status : {"paused", "offline"}) {
    // The heartbeat is as fresh as it can be, so the status alone must be what takes the worker
    // out.
    workers[0].LastHeartbeat = now;
    workers[0].Status = status;
    h = gatherRoleHealth(tasks, workers, now, 120);
    EXPECT_FALSE(h.staffed["a,b"]) << status;
  }
  // Back to idle with nothing else changed, which shows that the two statuses above were the only
  // cause.
  workers[0].Status = "idle";
  h = gatherRoleHealth(tasks, workers, now, 120);
  EXPECT_TRUE(h.staffed["a,b"]);
}

TEST(DoctorRoles, MisdirectedHeartbeats) {
  const int64_t now = 100000;
  // The pattern is two entries with one name: idA is fresh but has no capabilities, while idB has
  // them and has gone silent. idC is also fresh without capabilities, but it has no silent twin
  // and no role in its name, so it must not be mentioned.
  std::vector<wire::Worker> workers(3);
  workers[0].ID = "idA";
  workers[0].Name = "h1:reviewer";
  workers[0].LastHeartbeat = now - 10;
  workers[1].ID = "idB";
  workers[1].Name = "h1:reviewer";
  workers[1].Capabilities = {"can-review", "x"};
  workers[1].LastHeartbeat = now - 400;
  workers[2].ID = "idC";
  workers[2].Name = "plain";
  workers[2].LastHeartbeat = now - 10;
  std::ostringstream out;
  reportMisdirectedHeartbeats(workers, now, out);
  EXPECT_EQ(out.str(),
            "role reviewer: LOOKS LIKE a misdirected heartbeat — worker \"h1:reviewer\" (id idA) has no capabilities "
            "but was heartbeated 10s ago, while \"h1:reviewer\" (id idB), which holds can-review,x, has not been seen "
            "for 400s. The id that should be in that host's config is idB. doctor reads the coordinator, not the "
            "host, so it cannot confirm the config contents: run `zelto session register` on that host, or compare "
            "its worker id against this one.\n");
  // At 300 s of silence the report is already empty, while at 400 s it was written. A short gap in
  // one worker's heartbeats is not evidence enough.
  workers[1].LastHeartbeat = now - 300;
  std::ostringstream quiet;
  reportMisdirectedHeartbeats(workers, now, quiet);
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(DoctorFleet, RoleHealthSection) {
  const int64_t now = docNow();
  auto workers = Workers(workersJSON({
      R"({"id":"idA","name":"h1:reviewer","lastHeartbeat":)" + std::to_string(now - 10) + "}",
      R"({"id":"idB","name":"h1:reviewer","capabilities":["can-review"],"lastHeartbeat":)" + std::to_string(now - 400) +
          "}",
  }));
  // With an empty queue the section ends after one line, although the worker list does hold a
  // misdirected pair.
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, "[]"));
  EXPECT_EQ(Run([&](std::ostream& o) { checkRoleHealth(ctx_, C(), workers, o, now); }),
            "role health: no queued work to classify\n");
  // The empty queue scripted above cannot be withdrawn, so a new server is needed. The worker list
  // was fetched earlier and is passed in again as it is.
  Fresh();
  S().On("GET", "/tasks?status=queued",
         Answer::JSON(200, R"([{"id":"T","status":"queued","requiredCaps":["can-review"],"created":)" +
                               std::to_string(now - 300) + "}]"));
  const std::string out = Run([&](std::ostream& o) { checkRoleHealth(ctx_, C(), workers, o, now); });
  EXPECT_THAT(out, ::testing::StartsWith("role can-review "));
  EXPECT_THAT(out, HasSubstr("LOOKS LIKE a misdirected heartbeat"));
  // A worker list that could not be fetched leaves this section without a line of its own, unlike
  // the routing check, which says what it did not check.
  EXPECT_EQ(Run([&](std::ostream& o) { checkRoleHealth(ctx_, C(), base::Fail(base::NewError("x")), o, now); }), "");
}

TEST_F(DoctorFleet, ReviewerStaffing) {
  const int64_t now = docNow();
  const std::string hb = std::to_string(now);
  // This worker holds can-review but only at tier 45, below the 60 that a review without a stated
  // complexity needs, so it counts as no reviewer.
  auto low = Workers(workersJSON(
      {R"({"id":"w","name":"r45","capabilities":["can-review"],"maxTier":45,"lastHeartbeat":)" + hb + "}"}));
  // R1 states no complexity and is held to tier 60. R2 asks for 80 and for a second capability, so
  // its line must name both needs.
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, R"([{"id":"R1","type":"review","requiredCaps":["can-review"]},
                                                                {"id":"R2","type":"review","complexity":80,"requiredCaps":["can-review","gpu"]}])"));
  std::string out = Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), low, o, now); });
  EXPECT_THAT(out, ::testing::StartsWith("review staffing: NO REVIEWER. No online worker holds can-review"));
  // The next step exists in this build: join with a reviewer's token, in a
  // config directory of its own so that a seat on the same machine stays.
  // The token is pasted, not put on a command line other users can read.
  EXPECT_THAT(out, HasSubstr("ZELTO_CONFIG_DIR=~/.zelto/reviewer zelto runner join <coordinator> --token - --name <a "
                             "name no other seat has>, pasting that token when asked, writes "
                             "~/.zelto/reviewer/runner.json"));
  EXPECT_THAT(out, HasSubstr("start zelto-runner --config ~/.zelto/reviewer/runner.json.\n"));
  EXPECT_THAT(out, Not(HasSubstr("OPERATOR_GUIDE")));
  EXPECT_THAT(out, HasSubstr("review staffing: review task R1 needs tier 60, and no online worker has it, so it will "
                             "wait. (advisory)\n"));
  EXPECT_THAT(out, HasSubstr("review staffing: review task R2 needs tier 80 and gpu, and no online worker has both, so "
                             "it will wait. (advisory)\n"));

  // Both reviewers pass on capability and tier, so the list alone cannot tell whether R1 is
  // claimable. The check then asks the coordinator for each worker, by its name and not its id.
  auto two = Workers(workersJSON({
      R"({"id":"a","name":"ra","capabilities":["can-review"],"maxTier":70,"lastHeartbeat":)" + hb + "}",
      R"({"id":"b","name":"rb","capabilities":["can-review"],"maxTier":70,"lastHeartbeat":)" + hb + "}",
  }));
  S().On("GET", "/tasks?status=queued",
         Answer::JSON(200, R"([{"id":"R1","type":"review","requiredCaps":["can-review"]}])"));
  // Each refusal comes with a reason, and only when every reviewer is refused do the reasons
  // become a line, in worker order.
  S().On("GET", "/tasks/R1/would-claim?worker=ra", Answer::JSON(200, R"({"ok":false,"reason":"drafted it"})"));
  S().On("GET", "/tasks/R1/would-claim?worker=rb", Answer::JSON(200, R"({"ok":false,"reason":"busy"})"));
  EXPECT_EQ(Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), two, o, now); }),
            "review staffing: review task R1 cannot be claimed by any online reviewer. ra: drafted it; rb: busy. "
            "(advisory: asked of the coordinator at this moment)\n");
  // A new server, because rb's refusal has to become an acceptance. One reviewer that would claim
  // the task is enough for "ok", even with ra still refused.
  Fresh();
  S().On("GET", "/tasks?status=queued",
         Answer::JSON(200, R"([{"id":"R1","type":"review","requiredCaps":["can-review"]}])"));
  S().On("GET", "/tasks/R1/would-claim?worker=ra", Answer::JSON(200, R"({"ok":false,"reason":"drafted it"})"));
  S().On("GET", "/tasks/R1/would-claim?worker=rb", Answer::JSON(200, R"({"ok":true})"));
  EXPECT_EQ(Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), two, o, now); }), "review staffing: ok\n");

  // Reviewers that hold their claims staff nothing; the advice is to get
  // them back, not to add a seat.
  auto held = Workers(workersJSON({
      R"({"id":"a","name":"ra","status":"paused","capabilities":["can-review"],"maxTier":70,"lastHeartbeat":)" + hb +
          "}",
      R"({"id":"b","name":"rb","status":"offline","capabilities":["can-review"],"maxTier":70,"lastHeartbeat":)" + hb +
          "}",
  }));
  S().On("GET", "/tasks?status=queued",
         Answer::JSON(200, R"([{"id":"R1","type":"review","requiredCaps":["can-review"]}])"));
  // The whole output is compared: R1 gets its own line too, since paused and offline workers count
  // neither as reviewers nor as candidates for a single task.
  EXPECT_EQ(Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), held, o, now); }),
            "review staffing: NO REVIEWER CLAIMING. Every online worker that holds can-review at tier 60 or higher is "
            "paused or offline (\"ra\" paused, \"rb\" offline), so every review stage waits until one claims again. "
            "A paused runner holds its claims while its local model server does not answer; its log says when it "
            "resumes.\n"
            "review staffing: review task R1 needs tier 60, and no online worker has it, so it will wait. "
            "(advisory)\n");

  // A failed question ends the check with that line alone.
  std::string many = "[";
  // Builds 25 review tasks at tier 90, above the 70 both reviewers have, so each one looked at
  // yields a line without a question to the coordinator. The array is left open here and closed
  // where it is used.
  for (int i = 0; i < 25; ++i)
    many += std::string(i ? "," : "") + R"({"id":"M)" + std::to_string(i) + R"(","type":"review","complexity":90})";
  Fresh();
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, many + "]"));
  out = Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), two, o, now); });
  // Twenty rows are looked at and the remaining five are counted in a closing line, so the limit
  // on the work is visible to the reader.
  EXPECT_EQ(countLinesWith(out, "needs tier 90"), 20u);
  EXPECT_THAT(out, HasSubstr("review staffing: scanned the first 20 of 25 queued review rows; 5 were not scanned\n"));
  Fresh();
  // X0 alone would give a "needs tier 90" line. X1 passes on tier and leads to a question that
  // fails, and X0's line must then be absent, so findings have to be held back until the questions
  // are answered.
  S().On("GET", "/tasks?status=queued", Answer::JSON(200, R"([{"id":"X0","type":"review","complexity":90},
                                                                {"id":"X1","type":"review"}])"));
  S().On("GET", "/tasks/X1/would-claim?worker=ra", Answer::Text(500, "down"));
  out = Run([&](std::ostream& o) { checkReviewerStaffing(ctx_, C(), two, o, now); });
  EXPECT_THAT(out, ::testing::StartsWith("review staffing not checked: "));
  // One line break means one line: the failure is reported and nothing found before it is printed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(DoctorFleet, PairAndSoloChecks) {
  const int64_t now = docNow();
  const std::string hb = std::to_string(now);
  // A worker on its own has to hold both capabilities, so the pair check has nothing to advise.
  // The advice starts only once a second worker can do the executing.
  auto alone = Workers(workersJSON(
      {R"({"id":"s","name":"solo","capabilities":["can-review","can-execute"],"maxTier":90,"lastHeartbeat":)" + hb +
       "}"}));
  EXPECT_EQ(Run([&](std::ostream& o) { checkPairReviewerCanExecute(alone, o, now); }), "");
  auto pair = Workers(workersJSON({
      R"({"id":"s","name":"solo","capabilities":["can-review","can-execute"],"maxTier":90,"lastHeartbeat":)" + hb + "}",
      R"({"id":"d","name":"drafter","capabilities":["can-execute"],"maxTier":30,"lastHeartbeat":)" + hb + "}",
  }));
  EXPECT_THAT(Run([&](std::ostream& o) { checkPairReviewerCanExecute(pair, o, now); }),
              ::testing::StartsWith("pair check: reviewer worker \"solo\" advertises can-execute"));

  // "Model-X" and "model-x " are the same model once case and outer spaces are ignored, and "paid"
  // is not available. That leaves one model where two are needed. The zero costs raise nothing
  // here, as both addresses are local.
  S().On("GET", "/endpoints", Answer::JSON(200, R"([
      {"id":"e1","workerId":"s","model":"Model-X","capabilityTier":90,"available":true,"address":"http://127.0.0.1:8000","costInPerMtok":0,"costOutPerMtok":0},
      {"id":"e2","workerId":"s","model":"model-x ","capabilityTier":90,"available":true,"address":"http://LOCALHOST:1","costInPerMtok":0,"costOutPerMtok":0},
      {"id":"e3","workerId":"s","model":"paid","capabilityTier":90,"available":false,"address":"https://api.example.com"}])"));
  std::string out = Run([&](std::ostream& o) { checkSoloSetup(ctx_, C(), alone, o, now); });
  EXPECT_EQ(out,
            "solo check: worker \"solo\" reaches fewer than two different models, so a review of its own draft on "
            "a `solo` pipeline would run on the draft's own model and be refused at completion; reviews of another "
            "worker's draft (execute-review) are not affected (advisory)\n");
  Fresh();
  // Two different models now, so the first finding is gone. Model "a" is on a remote host with
  // rates of zero, which is treated as no rate recorded. Model "b" has no rates either, but [::1]
  // is local.
  S().On("GET", "/endpoints", Answer::JSON(200, R"([
      {"id":"e1","workerId":"s","model":"a","capabilityTier":90,"available":true,"address":"https://api.example.com/v1","costInPerMtok":0,"costOutPerMtok":0},
      {"id":"e2","workerId":"s","model":"b","capabilityTier":50,"available":true,"address":"http://[::1]:1"}])"));
  out = Run([&](std::ostream& o) { checkSoloSetup(ctx_, C(), alone, o, now); });
  EXPECT_THAT(out,
              ::testing::StartsWith("solo check: worker \"solo\" reaches model \"a\" at tier 90 on api.example.com "
                                    "with no cost rate recorded"));
  // The local work.json names the review model.
  struct Case {
    std::string work;
    std::string want;  // a part of the output; "" for "solo check: ok"-free silence on this point
  } cases[] = {
      {R"({"name":"solo","modelByType":{"default":"a"},"endpoints":[{"model":"A","tier":90}]})", ""},
      {R"({"name":"solo","modelByType":{"review":"","default":"a"}})",
       "sets modelByType[\"review\"] to an EMPTY value"},
      {R"({"name":"solo","modelByType":{"other":"a"}})", "has no review model configured"},
      {R"({"name":"solo","modelByType":{"review":" c "},"endpoints":[{"model":"a"}]})",
       "pins its review model to \" c \" but no endpoint"},
      {R"({"name":"someone-else","modelByType":{}})", ""},
  };
  // The endpoints stay the same, so the cost finding is printed in each round as well. That is why
  // only parts of the output are compared here.
  for (const auto& k : cases) {
    Write(".zelto/work.json", k.work, fs::perms(0600));
    out = Run([&](std::ostream& o) { checkSoloSetup(ctx_, C(), alone, o, now); });
    if (k.want.empty()) {
      // Each message expected in the other rows contains one of these two phrases, so the absence
      // of both stands for silence on the review model.
      EXPECT_THAT(out, Not(HasSubstr("review model"))) << k.work;
      EXPECT_THAT(out, Not(HasSubstr("modelByType"))) << k.work;
    } else {
      EXPECT_THAT(out, HasSubstr(k.want)) << k.work;
    }
  }
  Fresh();
  S().On("GET", "/endpoints", Answer::Text(500, "x"));
  EXPECT_THAT(Run([&](std::ostream& o) { checkSoloSetup(ctx_, C(), alone, o, now); }),
              ::testing::StartsWith("solo check: not checked: "));
}

TEST_F(DoctorFleet, ExecutorChecksReadWorkJSON) {
  const int64_t now = docNow();
  auto workers = Workers(workersJSON(
      {R"({"id":"x","name":"exec","capabilities":["can-execute"],"lastHeartbeat":)" + std::to_string(now) + "}"}));
  // The repo advice is due when neither repoDir nor a project is set, and the build advice when
  // repoDir is set but no buildTest is found, at the executor or in a project. A reviewOnly seat,
  // another or blank name, a project that is a string and a file that is not JSON give neither.
  // The first row also shows that the keys match without regard to case.
  struct Case {
    std::string work;
    bool repo_advice, build_advice;
  } cases[] = {
      {R"({"Name":"exec","Capabilities":["can-execute"]})", true, false},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"projects":{"p":{}}}})", false, false},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"repoDir":"/r"}})", false, true},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"repoDir":"/r","projects":{"p":{}}}})", false,
       true},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"repoDir":"/r","projects":{"p":"s"}}})", false,
       false},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"repoDir":"/r","projects":{"p":{"buildTest":"make"}}}})",
       false, false},
      {R"({"name":"exec","capabilities":["can-execute"],"executor":{"repoDir":"/r","buildTest":"make"}})", false,
       false},
      {R"({"name":"exec","capabilities":["can-execute"],"reviewOnly":true})", false, false},
      {R"({"name":"other","capabilities":["can-execute"]})", false, false},
      {R"({"name":"  ","capabilities":["can-execute"]})", false, false},
      {"not json", false, false},
  };
  for (const auto& k : cases) {
    Write(".zelto/work.json", k.work, fs::perms(0600));
    const std::string repo = Run([&](std::ostream& o) { checkExecutorRepo(workers, o, now); });
    const std::string build = Run([&](std::ostream& o) { checkExecutorBuildTest(workers, o, now); });
    // Compared with a bool, so each row checks both that due advice appears and that advice not
    // due stays away.
    EXPECT_EQ(repo.starts_with("executor check: worker \"exec\" advertises can-execute"), k.repo_advice) << k.work;
    EXPECT_EQ(build.starts_with("verification check: worker \"exec\""), k.build_advice) << k.work;
    // Without this, some other message in place of the advice would pass the comparison above. No
    // advice has to mean no output.
    if (!k.repo_advice) {
      EXPECT_EQ(repo, "") << k.work;
    }
    if (!k.build_advice) {
      EXPECT_EQ(build, "") << k.work;
    }
  }

  // A zelto-runner seat (no work.json) is advised about its runner.json,
  // and how it restarts.
  fs::remove(home_ + "/.zelto/work.json");
  Write(".zelto/runner.json", R"({"name":"exec","capabilities":["can-execute"]})", fs::perms(0600));
  const std::string repo = Run([&](std::ostream& o) { checkExecutorRepo(workers, o, now); });
  EXPECT_THAT(repo, HasSubstr("advertises can-execute but ~/.zelto/runner.json has no executor repo"));
  EXPECT_THAT(repo, HasSubstr("and run: systemctl --user restart zelto-runner (or restart zelto-runner by hand)."));
  // The advice must name the file this seat really has; editing a work.json would change nothing
  // for it.
  EXPECT_THAT(repo, Not(HasSubstr("work.json")));
}

// The verdict names the first finding in a fixed order, whatever else a
// run found. Case n holds the findings n..7, so each must win over every
// later one; with none the run succeeds.
class DoctorVerdict : public mail::testing::EnvTest {
 protected:
  // The environment belongs to the whole process, so a pin left set would change the result of
  // later tests.
  void TearDown() override {
    unsetenv("ZELTO_UPDATE_PIN");
    EnvTest::TearDown();
  }
};

TEST_F(DoctorVerdict, FirstFindingInOrderIsTheError) {
  // A stamped build of this program is pinned where it stands, so that its
  // own row adds no finding.
  const int64_t own = version::Build();
  if (own > 0) setenv("ZELTO_UPDATE_PIN", std::to_string(own).c_str(), 1);
  const std::string config = home_ + "/.zelto/config.json";
  // The message at index n-1 is the one expected when finding n comes first. Run 5 holds findings
  // 5, 6 and 7 and must give the pin message at index 4; run 8 holds none, and the empty string
  // stands for success.
  const std::string wants[] = {
      "insecure config permissions: 1 path(s) readable beyond their owner, starting with " + config,
      "served binary not readable by the coordinator: missing zelto-runner",
      "served binary state not reported by the coordinator: zelto-work",
      "served binary version unknown: refresh refuses to replace zelto",
      "worker w-pin is above the coordinator's pin 3500",
      "host is stranded: channel build is lower than running component — updates will be declined silently",
      "version drift detected: some components are behind",
      "",
  };
  // An empty log in place of the real one, so that the drift notes do not depend on the repository
  // the tests happen to run in.
  auto noLog = [](const base::Context&, int) -> base::Result<std::vector<CommitEntry>> {
    return std::vector<CommitEntry>{};
  };
  for (int first = 1; first <= 8; ++first) {
    auto holds = [&](int n) { return n >= first && n <= 7; };
    std::error_code ec;
    // Clears what the previous run wrote, or finding 1 would persist into run 2 and win there. The
    // error code is taken so that a missing directory does not throw.
    fs::remove_all(home_ + "/.zelto", ec);
    if (holds(1)) {
      Write(".zelto/config.json", "{}", fs::perms(0644));
      // Tightened so that the file is the only finding. With an open directory the count would be
      // two and the message would start with another path.
      fs::permissions(home_ + "/.zelto", fs::perms(0700));
    }
    FakeServer srv;
    // The pin is given only when finding 5 is wanted. The version "dev" has no build number, so it
    // cannot be compared with the other builds.
    srv.On("GET", "/version",
           Answer::JSON(200, holds(5) ? R"({"version":"dev","updatePin":3500})" : R"({"version":"dev"})"));
    // Pin 3500 has to be published, or w-pin would get a problem about the missing pin as well.
    // The next answer does the same for this program's own pin.
    srv.On("GET", "/update/cli/v/3500/manifest", Answer::JSON(200, R"({"version":"0.1.0+3500.p"})"));
    srv.On("GET", "/update/cli/v/" + std::to_string(own) + "/manifest",
           Answer::JSON(200, R"({"version":"0.1.0+1.p"})"));
    srv.On("GET", "/chan/manifest", Answer::JSON(200, R"({"version":"0.1.0+3500.ch"})"));
    if (holds(2)) {
      srv.On("GET", "/runner/version", Answer::Text(500, "gone").With("X-Zelto-Served-State", "missing"));
    }
    // The same status as for the runner but without the state header, which makes it "not
    // reported" and not "missing".
    if (holds(3)) srv.On("GET", "/update/work/manifest", Answer::Text(500, "boom"));
    if (holds(4)) srv.On("GET", "/update/cli/manifest", Answer::JSON(200, R"({"version":"dev"})"));
    std::vector<std::string> workers;
    if (holds(5)) {
      // Build 3550 follows the coordinator, whose pin is 3500, so it is above the pin and that is
      // a problem and not only a note.
      workers.push_back(
          R"({"id":"1","name":"w-pin","metadata":{"version":"0.1.0+3550.a","updateSource":"coordinator","updateBinary":"zelto"}})");
    }
    // Above the channel's 3500 with nothing to hold it: stranded.
    if (holds(6)) workers.push_back(R"({"id":"2","name":"w-str","metadata":{"version":"0.1.0+3600.b"}})");
    // Below the newest build seen, at or under the channel: behind.
    if (holds(7)) workers.push_back(R"({"id":"3","name":"w-old","metadata":{"version":"0.1.0+3400.c"}})");
    // "Behind" needs a newer build to be behind of. While finding 6 holds, w-str's 3600 provides
    // it. In run 7 it is gone, so w-new steps in at 3500, which equals the channel and therefore
    // is not stranded itself.
    if (holds(7) && !holds(6)) {
      workers.push_back(R"({"id":"4","name":"w-new","metadata":{"version":"0.1.0+3500.d"}})");
    }
    srv.On("GET", "/workers", Answer::JSON(200, workersJSON(workers)));

    Client c(srv.URL(), "t");
    std::istringstream in;
    std::ostringstream out, err;
    // The two surplus words after the channel must not make the command fail; the verdict has to
    // come from the findings alone.
    auto got = doctorWithOpts(base::Context(), c, {"--channel", srv.URL() + "/chan", "left", "over"},
                              Streams{in, out, err}, noLog);
    const std::string& want = wants[first - 1];
    if (want.empty()) {
      EXPECT_TRUE(got) << got.error().Message() << "\n" << out.str();
    } else {
      // ASSERT and not EXPECT, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(got) << first << "\n" << out.str();
      EXPECT_EQ(got.error().Message(), want) << first << "\n" << out.str();
    }
  }
}

TEST_F(DoctorVerdict, AnUnwritableTableEndsTheRun) {
  FakeServer srv;
  srv.On("GET", "/version", Answer::JSON(200, R"({"version":"dev"})"));
  srv.On("GET", "/workers", Answer::JSON(200, "[]"));
  Client c(srv.URL(), "t");
  std::istringstream in;
  std::ostringstream out, err;
  // Makes every write to the stream fail from the start, as a closed pipe or a full disk would.
  out.setstate(std::ios::badbit);
  auto got = doctorWithOpts(base::Context(), c, {}, Streams{in, out, err}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "write the component table: short write");
  // Nothing after the table was asked for.
  EXPECT_EQ(srv.Count("GET", "/runner/version"), 0);
  EXPECT_EQ(srv.Count("GET", "/tasks?status=queued"), 0);
}

// A coordinator that takes the connection and never answers costs the
// doctor one time-out: the checks after it are skipped, and it says so.
TEST_F(DoctorVerdict, ACoordinatorThatNeverAnswersIsAskedOnce) {
  FakeServer srv;
  // Takes every request before any scripted answer could apply and holds it for five minutes, so
  // the connection opens but no reply comes.
  srv.Screen([](const httpc::testing::Recorded&) -> std::optional<Answer> {
    return Answer::Fail(httpc::testing::Fault::Slow, std::chrono::minutes(5));
  });
  // The client gives up after 300 ms, far short of the five minutes, so the time-out comes from
  // the client and the test stays quick.
  Client c(srv.URL(), "t", httpc::SharedClient(std::chrono::milliseconds(300)), nullptr, false);
  std::istringstream in;
  std::ostringstream out, err;
  (void)doctorWithOpts(base::Context(), c, {}, Streams{in, out, err},
                       [](const base::Context&, int) { return base::Result<std::vector<CommitEntry>>(); });
  // Only the first request reached the server. If each check waited for its own time-out, the
  // count would be higher and the doctor slower with each one.
  EXPECT_EQ(srv.Requests().size(), 1u) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("coordinator checks skipped: " + srv.URL() +
                                   " took the connection but did not answer within the client's time-out"));
  EXPECT_THAT(out.str(), HasSubstr("not asked: an earlier request to the coordinator timed out"));
}

TEST(DoctorSeat, LocalHosts) {
  // The last three have no host that could be read out of them, and they count as local too: only
  // an address that clearly names another machine is remote.
  for (const char* a : {"http://127.0.0.1:8000", "http://LocalHost:1", "http://[::1]:2", "::bad url", "", "/path"}) {
    EXPECT_TRUE(localHost(a)) << a;
  }
  // A private network address is another machine and so not local, and "localhost.example" only
  // begins with the word, so the whole host name has to match.
  for (const char* a : {"https://api.example.com", "http://10.0.0.2:8000", "http://localhost.example:1"}) {
    EXPECT_FALSE(localHost(a)) << a;
  }
  // Every spelling of an address, as the address type reads it.
  for (const auto& c : base::testing::kAddressSpellings) {
    // Left out are texts that do not read as an address, and those with a percent sign, which
    // starts an escape inside a URL and would change the meaning of the text.
    if (c.reads_as.empty() || c.text.find('%') != std::string::npos) continue;
    // A bare IPv6 address needs brackets in a URL, or its colons could not be told from the one
    // before the port. Texts that already begin with a bracket are kept as they are.
    const bool v6 = c.text.find(':') != std::string::npos && !c.text.starts_with('[');
    const std::string url = "http://" + (v6 ? "[" + c.text + "]" : c.text) + ":8000";
    // Being loopback is not enough: a spelling marked as carried must come out as not local even
    // then.
    EXPECT_EQ(localHost(url), c.kind == base::AddressKind::Loopback && !c.carried) << url;
  }
}

}  // namespace
}  // namespace zk::cli
