#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zk_testdata.h>

#include "base/json.h"
#include "wake/seat_test.h"

namespace zk::wake {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using seat::Named;
using seat::Seat;

constexpr std::string_view kVersion = "0.1.0+42.abc1234";

std::string tooling(const std::string& repoPath) {
  return base::ReadFile(std::string(ZK_TESTDATA_DIR) + "/../../../" + repoPath).value_or("<unreadable>");
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Catalogue, SixFilesSortedAndEmbeddedByteForByte) {
  const std::vector<File> files = Files();
  std::vector<std::string> names;
  int hooks = 0;
  for (const File& f : files) {
    names.push_back(f.Name);
    hooks += f.Dir == DirAgentHooks;
    EXPECT_EQ(f.Data, tooling(f.RepoPath)) << f.Name;
    EXPECT_EQ(f.SourceDigest(), SHA256(f.Data));
    EXPECT_TRUE(f.Stampable);
    if (f.Dir != DirAgentHooks) {
      EXPECT_TRUE(f.Data.starts_with(f.Dir == DirUserUnits ? "#" : "#!/usr/bin/env bash\n")) << f.Name;
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("role-wake-tick.sh", "role-wake.sh", "systemd/role-wake.service",
                                            "systemd/role-wake.timer", "wake-role.sh", "zelto-session-start.sh"));
  EXPECT_EQ(hooks, 1);
  // The hook carries the marker once, right above its mode switch.
  const std::string_view hook = Named(files, "zelto-session-start.sh").Data;
  const size_t marker = hook.find(kResolveOnlyMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(hook.find(kResolveOnlyMarker, marker + 1), std::string::npos);
  EXPECT_TRUE(
      hook.substr(marker).starts_with(std::string(kResolveOnlyMarker) + "\nif [ \"${1:-}\" = --resolve-only ]"));

  ConvergeOptions o;
  o.BinDir = "/b";
  o.UnitDir = "/u";
  o.HookDir = "/h";
  File odd = files[0];
  odd.Dir = static_cast<Dir>(7);
  EXPECT_EQ(destOf(odd, o), "/b/role-wake-tick.sh");
  EXPECT_EQ(destOf(Named(files, "systemd/role-wake.timer"), o), "/u/role-wake.timer");
  EXPECT_EQ(destOf(Named(files, "zelto-session-start.sh"), o), "/h/zelto-session-start.sh");
  EXPECT_EQ(SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Catalogue, StampAndUnstamp) {
  const std::string lines =
      "# zelto-role-wake: version 0.1.0+1.abc — written by zelto-runner from the embedded payload.\n"
      "# Do not edit here: edit tooling/role-wake/ and ship a build. A local edit is\n"
      "# DETECTED and this file is then left alone, so your change survives but stops\n"
      "# receiving fixes.\n";
  struct stampCase {
    std::string in, stamped;
  };
  const std::vector<stampCase> cases = {
      {"#!/bin/bash\necho hi\n", "#!/bin/bash\n" + lines + "echo hi\n"},
      {"# a unit\n[Unit]\n", lines + "# a unit\n[Unit]\n"},
      {"#!/bin/bash", lines + "#!/bin/bash"},
      {"", lines},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp(c.in, "0.1.0+1.abc"), c.stamped) << c.in;
    EXPECT_EQ(unstamp(c.stamped), c.in) << c.in;
    EXPECT_EQ(stampedVersion(c.stamped), "0.1.0+1.abc");
  }
  // Cut short after three lines: unchanged.
  const std::string cut = "#!/bin/bash\n" + lines.substr(0, lines.rfind("# receiving"));
  EXPECT_EQ(unstamp(cut + "# receiving fixes."), cut + "# receiving fixes.");
  // Stamped twice: only the first goes.
  const std::string twice = stamp(stamp("#!/bin/sh\nx\n", "v1"), "v2");
  EXPECT_EQ(unstamp(twice), stamp("#!/bin/sh\nx\n", "v1"));
  EXPECT_EQ(unstamp("no stamp here\n"), "no stamp here\n");
}

class Receipt : public Seat {};

TEST_F(Receipt, SavedSortedWithModesAndFraction) {
  const std::string path = home_ + "/state/zelto/r.json";
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1746100801500));
  ASSERT_TRUE(saveReceipt(path, "0.1.0+2.x", at, {{"wake-role.sh", "bb"}, {"role-wake.sh", "aa"}}));
  EXPECT_EQ(Read(path),
            "{\n  \"files\": {\n    \"role-wake.sh\": \"aa\",\n    \"wake-role.sh\": \"bb\"\n  },\n  \"version\": "
            "\"0.1.0+2.x\",\n  \"written\": \"2025-05-01T12:00:01.5Z\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home_ + "/state/zelto"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/state"), 0700u);
  const receipt back = loadReceipt(path);
  EXPECT_EQ(back.Version, "0.1.0+2.x");
  EXPECT_EQ(back.Written, at);
  EXPECT_EQ(back.Files.at("role-wake.sh"), "aa");

  ASSERT_TRUE(saveReceipt(path, "v", std::chrono::system_clock::time_point(std::chrono::seconds(1746100801)), {}));
  EXPECT_EQ(Read(path), "{\n  \"files\": {},\n  \"version\": \"v\",\n  \"written\": \"2025-05-01T12:00:01Z\"\n}\n");

  ASSERT_TRUE(saveReceipt("", "v", {}, {{"a", "b"}}));
}

TEST_F(Receipt, DamagedOrIncompleteReadsAsEmpty) {
  const std::string path = home_ + "/r.json";
  for (const std::string text : {"{\"version\":\"0.1.0+1.x\"}", "{\"version\":\"v\",\"files\":null}", "not json",
                                 "{\"files\":{},\"written\":\"yesterday\"}"}) {
    Write(path, text);
    const receipt r = loadReceipt(path);
    EXPECT_EQ(r.Version, "") << text;
    EXPECT_FALSE(r.Written) << text;
    EXPECT_TRUE(r.Files.empty()) << text;
  }
  EXPECT_TRUE(loadReceipt(home_ + "/missing").Files.empty());
}

TEST(Versions, CommitSegmentAndRefusal) {
  struct versionCase {
    std::string version, commit;
    bool refused;
  };
  const std::vector<versionCase> cases = {
      {"0.1.0+42.abc1234", "abc1234", false},
      {"0.1.0+42.unknown", "unknown", true},
      {"0.1.0+42", "", false},
      {"", "", true},
      {"1.2.3", "3", false},
      {"unknown", "unknown", true},
      {"0.1.0+4.2.unknown", "unknown", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commitSegment(c.version), c.commit) << c.version;
    EXPECT_EQ(unidentifiableVersion(c.version), c.refused) << c.version;
  }
}

class ConvergeSeat : public Seat {
 protected:
  std::vector<Result> Run(const std::vector<File>& files, const digestTable& known = {}) {
    auto r = convergeWith(files, opts_, known);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<Result>{});
  }
  static const Result& Of(const std::vector<Result>& rs, std::string_view name) {
    for (const Result& r : rs) {
      if (r.Name == name) return r;
    }
    throw std::runtime_error("no result");
  }
  std::map<std::string, std::string> Recorded() { return loadReceipt(opts_.ReceiptPath).Files; }
};

TEST_F(ConvergeSeat, RefusesAnUnidentifiableBuildBeforeReadingAnything) {
  opts_.Version = "0.1.0+42.unknown";
  // A directory where the receipt is: any read would have failed.
  fs::create_directories(opts_.ReceiptPath);
  auto r = convergeWith(Files(), opts_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "wakeconverge: refusing to stamp build \"0.1.0+42.unknown\": its commit is \"unknown\" — a file nobody "
            "can identify is the problem this exists to fix");
  opts_.Version = "";
  EXPECT_THAT(convergeWith(Files(), opts_, {}).error().Message(),
              HasSubstr("build \"\": it carries no version at all — "));
}

TEST_F(ConvergeSeat, NothingInstalledReportsAbsentAndWithholdsTheWiring) {
  const auto rs = Run(Files());
  ASSERT_EQ(rs.size(), 7u);
  std::vector<std::string> names;
  for (const Result& r : rs) names.push_back(r.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("role-wake-tick.sh", "role-wake.sh", "settings.json:hooks.SessionStart",
                                            "systemd/role-wake.service", "systemd/role-wake.timer", "wake-role.sh",
                                            "zelto-session-start.sh"));
  for (const Result& r : rs) {
    if (r.Name == kSettingsResultName) {
      EXPECT_EQ(r.Outcome, Outcome::Withheld);
      EXPECT_EQ(r.Path, opts_.Settings);
      EXPECT_THAT(r.Detail, StartsWith("the hook is not installed at " + opts_.HookDir +
                                       "/zelto-session-start.sh (the delivery reported ABSENT)"));
    } else {
      EXPECT_EQ(r.Outcome, Outcome::Absent) << r.Name;
      EXPECT_EQ(r.Detail,
                "not present on this seat — role-wake is not installed here, and a converge does not install it");
    }
  }
  EXPECT_TRUE(Recorded().empty());
  EXPECT_THAT(Read(opts_.ReceiptPath), HasSubstr("\"files\": {}"));
  EXPECT_FALSE(InstalledHere(opts_));
}

TEST_F(ConvergeSeat, RefreshesAnOlderStampThenFindsItCurrent) {
  const auto files = Files();
  const File& script = Named(files, "role-wake.sh");
  const std::string path = Path(files, "role-wake.sh");
  Write(path, stamp(script.Data, "0.1.0+41.old"), 0700);
  EXPECT_TRUE(InstalledHere(opts_));

  auto rs = Run(files);
  EXPECT_EQ(Of(rs, "role-wake.sh").Outcome, Outcome::Written);
  EXPECT_EQ(Of(rs, "role-wake.sh").Detail, "refreshed from the embedded payload");
  const std::string want = stamp(script.Data, kVersion);
  EXPECT_EQ(Read(path), want);
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_EQ(Recorded(), (std::map<std::string, std::string>{{"role-wake.sh", SHA256(want)}}));
  EXPECT_THAT(Read(opts_.ReceiptPath), HasSubstr("\"written\": \"2025-05-01T12:00:01Z\""));

  rs = Run(files);
  EXPECT_EQ(Of(rs, "role-wake.sh").Outcome, Outcome::UpToDate);
  EXPECT_EQ(Of(rs, "role-wake.sh").Detail, "");
  EXPECT_EQ(Recorded().size(), 1u);

  // Without its receipt this build's copy is still recognised by content.
  fs::remove(opts_.ReceiptPath);
  Write(path, script.Data);  // unstamped
  rs = Run(files);
  EXPECT_EQ(Of(rs, "role-wake.sh").Outcome, Outcome::Written);
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(ConvergeSeat, RecognisesReceiptAndEarlierReleasesButNeverALocalEdit) {
  const auto files = Files();
  const std::string tick = Path(files, "role-wake-tick.sh");
  const std::string wake = Path(files, "wake-role.sh");
  const std::string unit = Path(files, "systemd/role-wake.timer");
  // Written by an earlier converge: the receipt names the exact bytes.
  const std::string earlier = "#!/usr/bin/env bash\n# an old tick\n";
  Write(tick, earlier);
  ASSERT_TRUE(saveReceipt(opts_.ReceiptPath, "old", {}, {{"role-wake-tick.sh", SHA256(earlier)}}));
  // An earlier release's content, unstamped, known by the table.
  const std::string released = "# an old timer\n";
  Write(unit, stamp(released, "0.1.0+3.aaa"));
  // A local edit.
  const std::string edited = "#!/usr/bin/env bash\necho mine\n";
  Write(wake, edited);

  const digestTable known = {{"systemd/role-wake.timer", {SHA256(released)}}};
  auto rs = Run(files, known);
  EXPECT_EQ(Of(rs, "role-wake-tick.sh").Outcome, Outcome::Written);
  EXPECT_EQ(Of(rs, "systemd/role-wake.timer").Outcome, Outcome::Written);
  const Result& local = Of(rs, "wake-role.sh");
  EXPECT_EQ(local.Outcome, Outcome::LocallyModified);
  EXPECT_EQ(local.Detail, "on-disk sha256 " + SHA256(edited).substr(0, 12) +
                              " matches no version this repository has shipped; left untouched. Diff it against "
                              "tooling/role-wake/wake-role.sh and fold the change in, or delete it to accept the "
                              "shipped copy");
  EXPECT_EQ(Read(wake), edited);
  const auto recorded = Recorded();
  EXPECT_EQ(recorded.count("wake-role.sh"), 0u);
  EXPECT_EQ(recorded.count("role-wake-tick.sh"), 1u);
  // The same release content is a local edit without the table.
  Write(unit, released + "# edit\n");
  EXPECT_EQ(Of(Run(files, known), "systemd/role-wake.timer").Outcome, Outcome::LocallyModified);
}

TEST_F(ConvergeSeat, DryRunWritesNothing) {
  const auto files = Files();
  const std::string path = Path(files, "role-wake.sh");
  const std::string old = stamp(Named(files, "role-wake.sh").Data, "0.1.0+41.old");
  Write(path, old);
  ASSERT_TRUE(saveReceipt(opts_.ReceiptPath, "before", {}, {}));
  const std::string receiptBefore = Read(opts_.ReceiptPath);
  opts_.DryRun = true;
  auto rs = Run(files);
  EXPECT_EQ(Of(rs, "role-wake.sh").Outcome, Outcome::Written);
  EXPECT_EQ(Of(rs, "role-wake.sh").Detail, "dry run — not written");
  EXPECT_EQ(Read(path), old);
  EXPECT_EQ(Read(opts_.ReceiptPath), receiptBefore);
}

TEST_F(ConvergeSeat, ReadAndWriteFailuresAreThatFilesAlone) {
  const auto files = Files();
  // A directory at a file's path cannot be read (root ignores modes).
  fs::create_directories(Path(files, "role-wake-tick.sh"));
  const std::string script = Path(files, "role-wake.sh");
  const std::string old = stamp(Named(files, "role-wake.sh").Data, "0.1.0+41.old");
  Write(script, old);

  // The new copy is larger than the file limit of the child that converges.
  const std::string out = seat::InSmallFileChild(old.size() + 1, [&] {
    auto rs = convergeWith(files, opts_, {});
    if (!rs) return "error: " + rs.error().Message();
    return Of(*rs, "role-wake-tick.sh").Detail + "\n" + std::string(OutcomeText(Of(*rs, "role-wake.sh").Outcome)) +
           "\n" + Of(*rs, "role-wake.sh").Detail;
  });
  EXPECT_THAT(out, HasSubstr("is a directory\nERROR\nwrite "));
  EXPECT_THAT(out, HasSubstr("file too large"));
  EXPECT_EQ(Read(script), old);
  // The receipt is still saved, without the file that failed.
  EXPECT_THAT(Read(opts_.ReceiptPath), HasSubstr("\"files\": {}"));
  for (const auto& e : fs::directory_iterator(opts_.BinDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".role-wake-")) << e.path();
  }
}

TEST_F(ConvergeSeat, RefreshedHookIsWiredAndReported) {
  const auto files = WithHook(seat::kEnvHook);
  opts_.Env->push_back("HOOK_COORD=http://c:8080");
  opts_.Env->push_back("HOOK_ROLE=coder");
  opts_.Env->push_back("HOOK_CAPS=go,sh");
  Write(Path(files, "zelto-session-start.sh"), stamp(seat::kEnvHook, "0.1.0+41.old"));
  Write(opts_.Settings, "{\"model\": \"x\"}\n");
  auto rs = Run(files);
  EXPECT_EQ(Of(rs, "zelto-session-start.sh").Outcome, Outcome::Written);
  const Result& wired = Of(rs, kSettingsResultName);
  EXPECT_EQ(wired.Outcome, Outcome::Written);
  EXPECT_THAT(wired.Detail, StartsWith("wired hooks.SessionStart to run " + Path(files, "zelto-session-start.sh")));
  EXPECT_TRUE(fs::exists(opts_.Settings + ".zelto-pre-converge.bak"));
  rs = Run(files);
  EXPECT_EQ(Of(rs, kSettingsResultName).Outcome, Outcome::UpToDate);

  EXPECT_EQ(Report({Result{"role-wake.sh", "/p", Outcome::UpToDate, ""},
                    Result{"wake-role.sh", "/q", Outcome::Written, "refreshed"}}),
            "  role-wake role-wake.sh               up-to-date       \n"
            "  role-wake wake-role.sh               written          refreshed\n");
}

TEST_F(ConvergeSeat, StatusShowsEachState) {
  const auto files = Files();
  Write(Path(files, "role-wake.sh"), stamp(Named(files, "role-wake.sh").Data, "0.1.0+41.old"));
  Write(Path(files, "wake-role.sh"), Named(files, "wake-role.sh").Data);
  Write(Path(files, "role-wake-tick.sh"), "#!/bin/sh\n# zelto-role-wake: version 9.9+9.x mine\n");
  fs::create_directories(Path(files, "systemd/role-wake.timer"));
  const auto lines = Status(opts_);
  ASSERT_EQ(lines.size(), 6u);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& l : lines) got[l.Name] = {l.Version, l.State};
  EXPECT_EQ(got["role-wake.sh"], std::make_pair(std::string("0.1.0+41.old"), std::string("shipped")));
  EXPECT_EQ(got["wake-role.sh"], std::make_pair(std::string(""), std::string("unstamped prior release")));
  EXPECT_EQ(got["role-wake-tick.sh"], std::make_pair(std::string("9.9+9.x"), std::string("locally modified")));
  EXPECT_EQ(got["systemd/role-wake.timer"], std::make_pair(std::string(""), std::string("absent")));
  EXPECT_EQ(got["zelto-session-start.sh"], std::make_pair(std::string(""), std::string("absent")));
  EXPECT_FALSE(lines[3].Present);
  EXPECT_TRUE(lines[1].Present);
}

}  // namespace
}  // namespace zk::wake
