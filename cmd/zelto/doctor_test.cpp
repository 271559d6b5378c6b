// doctor and self-update as a seat runs them, against this build's
// coordinator serving stand-in executables.
#include <sys/stat.h>

#include "base/digest.h"
#include "base/file.h"
#include "program_test.h"

namespace zelto_testing {
namespace {

using zk::client::testing::RealCoordinator;
using zk::httpc::testing::Answer;
using zk::httpc::testing::FakeServer;

class DoctorProgram : public ZeltoProgram {
 protected:
  // A script that prints version for --version and touches marker whenever it runs.
  std::string StandIn(const std::string& name, const std::string& version, const std::string& marker) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ntouch " << marker << "\necho " << version << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  std::map<std::string, std::string> Env(const std::string& home, const RealCoordinator& coord) {
    return {{"HOME", home},
            {"ZELTO_COORDINATOR", coord.URL()},
            {"ZELTO_TOKEN", coord.AdminToken()},
            {"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(DoctorProgram, MissingServedBinaryThenInsecureConfig) {
  RealCoordinator coord("ZK_HARNESS_DIR", {"-runner-bin", "/nonexistent"});
  const std::string home = Home("h");
  run r = Run({"doctor"}, Env(home, coord));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nserved binaries\n  served zelto-runner: MISSING"));
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "zelto doctor: served binary not readable by the coordinator: missing zelto-runner\n"));

  fs::create_directories(home + "/.zelto");
  fs::permissions(home + "/.zelto", fs::perms(0700));
  std::ofstream(home + "/.zelto/config.json") << "{\"coordinator\":\"" << coord.URL() << "\"}";
  fs::permissions(home + "/.zelto/config.json", fs::perms(0644));
  r = Run({"doctor"}, Env(home, coord));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith("zelto doctor: insecure config permissions: 1 path(s) readable beyond their "
                                         "owner, starting with " +
                                         home + "/.zelto/config.json\n"));

  r = Run({"doctor", "--bogus"}, Env(home, coord));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("-channel-timeout"));
}

TEST_F(DoctorProgram, SelfUpdateFromTheCoordinatorsChannel) {
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  fs::copy_file(ZK_ZELTO_BIN, bin + "/zelto");
  const std::string old_bytes = *zk::base::ReadFile(bin + "/zelto");
  const int64_t build = zk::version::Build();
  const std::string next = "0.1.0+" + std::to_string(build + 1) + ".standin";
  const std::string marker = root_ + "/ran";
  const std::string standin = StandIn("standin", next, marker);
  fs::remove(marker);

  // An upstream whose binary does not match its manifest.
  FakeServer upstream;
  upstream.On("GET", "/cli/manifest",
              Answer::JSON(200, "{\"version\":\"" + next + "\",\"sha256\":\"" + zk::base::Sha256Hex("other") + "\"}"));
  upstream.On("GET", "/cli/binary", Answer::Text(200, *zk::base::ReadFile(standin)));
  {
    RealCoordinator coord("ZK_HARNESS_DIR", {"-update-url", upstream.URL()});
    const std::string home = Home("mismatch");
    auto env = Env(home, coord);
    // The copy, never the build's own zelto; -force: a build stamped 0 is unknown.
    zk::base::RunOptions o;
    o.Argv = {bin + "/zelto", "self-update", "-force"};
    o.InheritEnv = false;
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    auto got = zk::base::RunProgram(o);
    ASSERT_TRUE(got);
    run r{got->exit_code, got->out, got->err};
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("checksum mismatch"));
    EXPECT_EQ(*zk::base::ReadFile(bin + "/zelto"), old_bytes);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(bin + "/zelto.new"));
  }

  RealCoordinator coord("ZK_HARNESS_DIR", {"-cli-bin", standin});
  const std::string home = Home("ok");
  auto env = Env(home, coord);
  zk::base::RunOptions o;
  o.Argv = {bin + "/zelto", "self-update", "-check"};
  o.InheritEnv = false;
  for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
  auto check = zk::base::RunProgram(o);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exit_code, 0) << check->out << check->err;
  if (build > 0) {
    EXPECT_THAT(check->out, ::testing::EndsWith("status   BEHIND — run `zelto self-update` to install it\n"));
  } else {
    EXPECT_THAT(check->out, ::testing::HasSubstr("status   UNKNOWN — this build's number is unknown"));
  }
  o.Argv = {bin + "/zelto", "self-update"};
  if (build == 0) o.Argv.push_back("-force");
  auto applied = zk::base::RunProgram(o);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->exit_code, 0) << applied->out << applied->err;
  EXPECT_EQ(applied->out, "updated to build " + std::to_string(build + 1) + " (" + next +
                              "); the previous build is kept at " + bin + "/zelto.bak\n");
  EXPECT_EQ(*zk::base::ReadFile(bin + "/zelto.bak"), old_bytes);
  o.Argv = {bin + "/zelto", "--version"};
  auto v = zk::base::RunProgram(o);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, next + "\n");
}

}  // namespace
}  // namespace zelto_testing
