/*
 * Exercises the egress judgements from the bottom up: single addresses, single capability lists,
 * then the verdict for a whole worker, and last the stored flags and project policies those
 * verdicts and their callers read. Tests insert rows, call the store functions on the fixture's
 * store, and compare the reason text exactly or by substring, so rewording a message fails here.
 * Several tests reuse ids such as w and e, and one expects no workers at its start, so rows must
 * not carry over from one test to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/netaddr_test.h"
#include "store/events.h"
#include "store/fleet/policy.h"
#include "store/fleet/policy_internal.h"
#include "store/settings.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;
using wire::StrList;

// Stores the text as the fleet network setting and reads it back parsed, so tests match against
// prefixes that went through the store. The setting stays in place afterwards. A failed read is
// reported and gives an empty list, which lets the test run on to its other checks.
std::vector<base::IPPrefix> Nets(Store& s, const base::Context& ctx, const std::string& text) {
  EXPECT_TRUE(SetLocalNetworks(s, ctx, text).has_value());
  auto nets = LocalNetworks(s, ctx);
  EXPECT_TRUE(nets.has_value());
  return nets ? nets->Prefixes : std::vector<base::IPPrefix>{};
}

// Rows go in by plain SQL, not through a registration call. EndpointHostedFlagAndEvents relies on
// that when it expects exactly three events, all from its own flag changes.
class PolicyTest : public testing::StoreTest {
 protected:
  // A worker row with the given capabilities and one linked endpoint per
  // (address, model, provider) given.
  void Worker(const std::string& id, const std::string& caps_json) {
    // The name differs from the id, so an expected text such as "worker cloudy reaches" also
    // proves that reasons cite the id and not the name.
    Exec("INSERT INTO workers (id, name, capabilities) VALUES (?, ?, ?)", {id, id + "-name", caps_json});
  }
  // Leaving hosted out writes NULL, the state in which no operator has declared anything; 1 stands
  // for hosted and 0 for not hosted.
  void Endpoint(const std::string& id, const std::string& worker, const std::string& address, const std::string& model,
                std::optional<int64_t> hosted = std::nullopt, const std::string& provider = "ollama") {
    Exec("INSERT INTO endpoints (id, provider, address, model, worker_id, hosted) VALUES (?, ?, ?, ?, ?, ?)",
         {id, provider, address, model, worker, hosted});
  }
  // For judgements that are expected to succeed. A verdict of not local is an ordinary result and
  // carries no error, even for the empty worker id; tests that expect an error call DispatchEgress
  // directly.
  wire::DispatchEgress Egress(const std::string& worker) {
    auto [v, err] = DispatchEgress(*store_, ctx_, worker);
    EXPECT_FALSE(err) << err.Message();
    return v;
  }
};

TEST_F(PolicyTest, AddressIsLocal) {
  auto none = std::vector<base::IPPrefix>{};
  auto lan = Nets(*store_, ctx_, "192.168.1.0/24, fd00::/8");
  struct Case {
    std::string address;
    bool with_lan;
    bool local;
    std::string reason;  // substring; empty for a local address
  };
  // clang-format off
  const Case cases[] = {
      {"http://127.0.0.1:11434", false, true, ""},
      {"  http://127.0.0.1:11434/api  ", false, true, ""},
      {"127.3.4.5:80", false, true, ""},
      {"[::1]:11434", false, true, ""},
      {"::1", false, true, ""},
      {"localhost:11434", false, true, ""},
      {"LOCALHOST:11434", false, true, ""},
      {"http://LocalHost", false, true, ""},
      {"http://user@127.0.0.1:1", false, true, ""},
      // Other URL readers take a backslash for the end of the host, so the
      // host here is gpu-box, not the loopback after "@".
      {"http://gpu-box\\@127.0.0.1:11434", false, false, "is a hostname"},
      {"http://a b@127.0.0.1:11434", false, false, "is a hostname"},
      {"", false, false, "the endpoint records no address"},
      {"   ", false, false, "the endpoint records no address"},
      {":11434", false, false, "\":11434\" has no host part"},
      {" http://:11434/api", false, false, "\" http://:11434/api\" has no host part"},
      {"http://[]:1", false, false, "has no host part"},
      {"http://gpu-box:11434", false, false, "\"gpu-box\" is a hostname, and a name is not resolved here"},
      {"gpu-box:11434", false, false, "\"gpu-box\" is a hostname"},
      {"gpu-box", false, false, "\"gpu-box\" is a hostname"},
      {"192.168.1.20:11434", false, false, "192.168.1.20 is outside every configured fleet network"},
      {"192.168.1.20:11434", true, true, ""},
      {"192.168.2.20:11434", true, false, "192.168.2.20 is outside every configured fleet network"},
      {"10.0.0.1", false, false, "outside every configured fleet network"},
      {"http://[fd00::5]:8080", true, true, ""},
      // IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
      {"http://[::ffff:127.0.0.1]:11434", false, true, ""},
      {"[::ffff:192.168.1.20]:11434", true, true, ""},
      {"[::ffff:192.168.1.20]:11434", false, false, "outside every configured fleet network"},
      {"[::ffff:8.8.8.8]:53", true, false, "outside every configured fleet network"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The networks are passed in, so the setting that Nets stored has no effect on the cases that
    // use the empty list.
    auto [local, reason] = AddressIsLocal(c.address, c.with_lan ? lan : none);
    EXPECT_EQ(local, c.local) << c.address << " " << reason;
    // Local cases need the equality check, because an empty substring matches every string and
    // HasSubstr would accept a stray reason.
    if (c.local) {
      EXPECT_EQ(reason, "") << c.address;
    } else {
      EXPECT_THAT(reason, HasSubstr(c.reason)) << c.address;
    }
  }
}

// The endpoint's own machine is a loopback address in every spelling the
// address type reads, in a URL or as host and port.
TEST(AddressIsLocalReadsTheAddressType, EverySpellingOfTheTable) {
  // Runs over the spelling table shared with the address type's own tests, so a spelling added
  // there is checked here too.
  for (const auto& c : base::testing::kAddressSpellings) {
    if (c.text.empty() || c.text.find('%') != std::string::npos) continue;  // no URL host
    // A bare IPv6 spelling needs brackets before a port can follow, or the port would read as one
    // more group: ::1 has to become [::1]:11434. Text that already starts with a bracket is left
    // alone.
    const bool v6 = c.text.find(':') != std::string::npos && !c.text.starts_with('[');
    const std::string host = v6 ? "[" + c.text + "]" : c.text;
    // Loopback entries flagged as carried are expected not to be local. The name localhost is
    // matched by its text, since it is accepted as a name rather than as an address.
    const bool local = (c.kind == base::AddressKind::Loopback && !c.carried) || c.text == "localhost";
    // The network list is empty in both forms, so only the rule for the endpoint's own machine can
    // answer local.
    EXPECT_EQ(AddressIsLocal("http://" + host + ":11434", {}).Local, local) << host;
    EXPECT_EQ(AddressIsLocal(host + ":11434", {}).Local, local) << host;
  }
}

TEST_F(PolicyTest, MappedPrefixStillMatchesItsOwnForm) {
  auto nets = Nets(*store_, ctx_, "::ffff:192.168.1.0/120");
  EXPECT_TRUE(AddressIsLocal("[::ffff:192.168.1.9]:1", nets).Local);
}

// Needs no store, as the answer depends only on the two arguments. A linked provider excuses only
// the capability it serves: gpu-render passes with render but not with ollama, and can-session is
// refused even beside a linked ollama endpoint. An unknown capability such as telepathy is refused
// too, so a new one has to be classified before its workers can count as local.
TEST(CapTransportsAreLinked, Table) {
  struct Case {
    StrList caps;
    std::set<std::string> providers;
    std::string reason;  // substring; empty when every transport is linked
  };
  // clang-format off
  const Case cases[] = {
      {{"can-execute", "can-review", "has-gpu", "frontier"}, {"ollama"}, ""},
      {{"can-execute", "can-session"}, {"ollama"}, "it advertises can-session"},
      {{"gpu-render"}, {"ollama"}, "it advertises gpu-render with no linked render endpoint"},
      {{"gpu-render", "can-execute"}, {"render"}, ""},
      {{"image-gen"}, {"ollama"}, "it advertises \"image-gen\", whose transport is the image endpoint"},
      {{"image-model:sdxl"}, {"ollama"}, "it advertises \"image-model:sdxl\""},
      {{"telepathy"}, {"ollama"}, "it advertises \"telepathy\", which no egress classification covers"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The result is one reason for the whole list, and the harmless capabilities listed beside the
    // offending one do not hide it.
    std::string got = capTransportsAreLinked(c.caps, c.providers);
    if (c.reason.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, HasSubstr(c.reason));
    }
  }
}

// Most workers differ from plain in one respect, so each refusal can be traced to a single cause:
// the model, the operator's flag, the address, a host name, a capability or the lack of endpoints.
TEST_F(PolicyTest, DispatchEgressTable) {
  Worker("plain", R"(["can-execute","can-review"])");
  Endpoint("e-plain", "plain", "http://127.0.0.1:11434", "llama3:8b");
  Worker("cloudy", R"(["can-execute"])");
  // The address is loopback, so the refusal comes from the model alone: the tag after the colon is
  // 120b-cloud, and its "-cloud" ending marks the model as hosted by default.
  Endpoint("e-cloudy", "cloudy", "http://127.0.0.1:11434", "gpt-oss:120b-cloud");
  Worker("declared", R"(["can-execute"])");
  // The operator's 1 outweighs both a loopback address and a model that would otherwise count as
  // local.
  Endpoint("e-declared", "declared", "http://127.0.0.1:11434", "llama3:8b", 1);
  Worker("lan", R"(["can-execute"])");
  Endpoint("e-lan", "lan", "192.168.1.20:11434", "llama3:8b");
  Worker("named", R"(["can-execute"])");
  Endpoint("e-named", "named", "http://gpu-box:11434", "llama3:8b");
  Worker("session", R"(["can-execute","can-session"])");
  // The endpoint itself would pass, which leaves can-session as the only ground for refusal.
  Endpoint("e-session", "session", "localhost:11434", "llama3:8b");
  Worker("bare", R"(["can-execute"])");
  Worker("two", R"(["can-execute"])");
  // Both endpoints are local, but only the first is declared not hosted, so the verdict counts two
  // links and lists just e-two-b as unmarked.
  Endpoint("e-two-a", "two", "localhost:1", "llama3:8b", 0);
  Endpoint("e-two-b", "two", "http://[::1]:2", "qwen3:8b");

  // linked is the number of endpoints found, also for a refused worker. unmarked holds the
  // endpoints without an operator's not-hosted mark; the refused cases expect it empty even where
  // the flag is unset, as for lan.
  struct Case {
    std::string worker;
    bool local;
    int64_t linked;
    std::string reason;
    StrList unmarked;
  };
  // clang-format off
  const Case cases[] = {
      {"plain", true, 1, "", {"e-plain"}},
      {"cloudy", false, 1,
       "worker cloudy reaches endpoint e-cloudy serving \"gpt-oss:120b-cloud\", which is hosted by default: its tag "
       "\"120b-cloud\" ends in \"-cloud\" (an operator who knows otherwise can mark the endpoint not hosted)",
       {}},
      {"declared", false, 1,
       "worker declared reaches endpoint e-declared (http://127.0.0.1:11434), which an operator declared HOSTED: its "
       "model runs somewhere else whatever its address",
       {}},
      {"lan", false, 1,
       "worker lan reaches 192.168.1.20:11434, which is not on this host nor in local_networks=\"\": 192.168.1.20 is "
       "outside every configured fleet network",
       {}},
      {"named", false, 1, "\"gpu-box\" is a hostname, and a name is not resolved here", {}},
      {"session", false, 1, "worker session: it advertises can-session", {}},
      {"bare", false, 0,
       "worker bare has no linked endpoint, so where its work would run is unknown (an interactive session seat "
       "registers exactly this way)",
       {}},
      {"two", true, 2, "", {"e-two-b"}},
      {"", false, 0, "no worker id, so no endpoint can be linked to it", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The reason is streamed into the failure message, so a wrong verdict shows which rule decided
    // it.
    auto v = Egress(c.worker);
    EXPECT_EQ(v.Local, c.local) << c.worker << ": " << v.Reason;
    EXPECT_EQ(v.Linked, c.linked) << c.worker;
    if (c.local) {
      EXPECT_EQ(v.Reason, "");
    } else {
      EXPECT_THAT(v.Reason, HasSubstr(c.reason)) << c.worker;
    }
    EXPECT_EQ(v.NotMarkedNotHosted, c.unmarked) << c.worker;
  }

  // The fleet networks make the LAN endpoint local.
  ASSERT_TRUE(SetLocalNetworks(*store_, ctx_, "192.168.1.0/24").has_value());
  // The same stored worker turns local once the setting changes, so a verdict must be worked out
  // from the current setting and not kept from an earlier call.
  EXPECT_TRUE(Egress("lan").Local);

  // An operator's "not hosted" overrides the cloud-model default.
  ASSERT_TRUE(SetEndpointHosted(*store_, ctx_, "e-cloudy", false).has_value());
  // With the flag at 0 the endpoint passes despite its cloud tag, and it also drops out of the
  // unmarked list.
  auto v = Egress("cloudy");
  EXPECT_TRUE(v.Local) << v.Reason;
  EXPECT_TRUE(v.NotMarkedNotHosted.empty());
}

// Errors and verdicts come back together. A caller that looks only at the verdict must still see
// not local, with a reason to show.
TEST_F(PolicyTest, DispatchEgressFailsClosed) {
  Worker("w", R"(["can-execute"])");
  Endpoint("e", "w", "127.0.0.1:1", "llama3:8b");

  // The error has to keep the no-rows cause underneath, so that callers can tell an unknown worker
  // from a failing store.
  auto [missing, err] = DispatchEgress(*store_, ctx_, "nobody");
  EXPECT_FALSE(missing.Local);
  EXPECT_EQ(missing.Reason, "worker nobody could not be read");
  EXPECT_TRUE(base::Is(err, base::ErrNoRows())) << err.Message();

  // A malformed fleet network list makes every worker not local.
  Exec("INSERT INTO settings (key, value) VALUES ('local_networks', 'not-a-prefix')");
  // The endpoint of w is on loopback and needs no network list to be local, yet the unreadable
  // list still makes the whole verdict not local.
  auto [v, err2] = DispatchEgress(*store_, ctx_, "w");
  EXPECT_FALSE(v.Local);
  EXPECT_EQ(v.Reason, "the fleet network list (local_networks) could not be read, so no address can be called local");
  EXPECT_TRUE(err2);
  // The count is filled in beside the error: the one worker was listed even though it could not be
  // judged.
  auto [any, n, err3] = AnyLocalWorker(*store_, ctx_);
  EXPECT_FALSE(any);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(err3);
}

// A task may pin its own model, so a worker whose endpoints are all local can still be refused for
// one task.
TEST_F(PolicyTest, TaskModelEgress) {
  // The last model entry wins and the spaces around its value are dropped, so "a" gives way to
  // "b:7b-cloud".
  EXPECT_EQ(wire::TaskModel({"model=a", "x=1", "model=  b:7b-cloud "}), "b:7b-cloud");
  EXPECT_EQ(wire::TaskModel({"repo=x"}), "");

  Worker("w", R"(["can-execute"])");
  Endpoint("e1", "w", "127.0.0.1:1", "llama3:8b");
  Endpoint("e2", "w", "127.0.0.1:2", "qwen3:8b");
  // Only the second pin takes effect, which makes this a cloud model despite the local one listed
  // first.
  const StrList pinned = {"model=llama3:8b", "model=qwen3-coder:480b-cloud"};

  // The pair holds the refusal first and the note second. The worker is local here, but both
  // endpoints have an unset flag, so both ids appear in the refusal.
  auto [refusal, note] = Egress("w").TaskModelEgress(pinned);
  EXPECT_EQ(refusal,
            "the task pins model \"qwen3-coder:480b-cloud\", which is hosted by default (its tag \"480b-cloud\" ends "
            "in \"-cloud\"), and endpoint(s) e1, e2 are not marked not hosted by an operator, so the runner would "
            "send the prompt to a hosted model");
  EXPECT_EQ(note, "");

  // A pin that is not hosted by default needs nothing.
  auto plain = Egress("w").TaskModelEgress({"model=llama3:8b"});
  EXPECT_EQ(plain.first, "");
  EXPECT_EQ(plain.second, "");

  ASSERT_TRUE(SetEndpointHosted(*store_, ctx_, "e1", false).has_value());
  ASSERT_TRUE(SetEndpointHosted(*store_, ctx_, "e2", false).has_value());
  // Once every linked endpoint is marked not hosted, the same pin is allowed. The note then
  // records that this rests on the operator's word.
  auto [refusal2, note2] = Egress("w").TaskModelEgress(pinned);
  EXPECT_EQ(refusal2, "");
  EXPECT_EQ(note2,
            "the task pins model \"qwen3-coder:480b-cloud\", which is hosted by default (its tag \"480b-cloud\" ends "
            "in \"-cloud\"); allowed only because an operator marked every linked endpoint NOT hosted");

  // A worker that is not local is refused with its own reason.
  wire::DispatchEgress far;
  // A default verdict is not local, so the pinned model's message gives way to the verdict's own
  // reason.
  far.Reason = "far away";
  EXPECT_EQ(far.TaskModelEgress(pinned).first, "far away");
}

// Follows one endpoint through unset, hosted, not hosted and unset again, checking the stored flag
// and the event written for each change.
TEST_F(PolicyTest, EndpointHostedFlagAndEvents) {
  Worker("w", R"(["can-execute"])");
  Endpoint("e", "w", "127.0.0.1:1", "gpt-oss:120b-cloud");

  auto flag = EndpointHosted(*store_, ctx_, "e");
  ASSERT_TRUE(flag.has_value());
  // The outer result says whether the read worked, the inner optional whether an operator has
  // declared anything. Mixing them up would turn "undeclared" into a failure.
  EXPECT_EQ(*flag, std::nullopt);

  ASSERT_TRUE(SetEndpointHosted(*store_, ctx_, "e", true).has_value());
  EXPECT_EQ(*EndpointHosted(*store_, ctx_, "e"), std::optional<bool>(true));
  ASSERT_TRUE(SetEndpointHosted(*store_, ctx_, "e", false).has_value());
  EXPECT_EQ(*EndpointHosted(*store_, ctx_, "e"), std::optional<bool>(false));
  ASSERT_TRUE(ClearEndpointHosted(*store_, ctx_, "e").has_value());
  // Clearing goes back to undeclared, not to false. False would be an operator's statement and
  // would go on overriding the cloud-model default.
  EXPECT_EQ(*EndpointHosted(*store_, ctx_, "e"), std::nullopt);

  // Reading from 0 returns the full log: one event for each of the three changes and none for the
  // reads between them.
  auto events = EventsSince(*store_, ctx_, 0);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  for (const wire::Event& e : *events) {
    EXPECT_EQ(e.Kind, "endpoint.hosted");
    EXPECT_EQ(e.WorkerID, "w");
    EXPECT_EQ(e.TaskID, "");
  }
  EXPECT_EQ((*events)[0].Data, "endpoint e model \"gpt-oss:120b-cloud\": hosted=hosted");
  // This change gets a longer text because the flag contradicts what the model's tag implies, and
  // it opens the endpoint to local-only projects.
  EXPECT_EQ((*events)[1].Data,
            "endpoint e model \"gpt-oss:120b-cloud\": hosted=not-hosted — OVERRIDES the cloud-model default (its tag "
            "\"120b-cloud\" ends in \"-cloud\"); local-only projects may now dispatch to it");
  EXPECT_EQ((*events)[2].Data, "endpoint e model \"gpt-oss:120b-cloud\": hosted=unset");

  // An unknown id is an error rather than a silent update of no rows, and it keeps the no-rows
  // cause.
  auto missing = SetEndpointHosted(*store_, ctx_, "nope", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no endpoint \"nope\" (nothing was changed; `zelto endpoints` lists the ids)");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  // An id of nothing but spaces is refused as missing, with a different message from that for an
  // unknown id.
  auto blank = ClearEndpointHosted(*store_, ctx_, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "endpoint id is required");
  auto read_missing = EndpointHosted(*store_, ctx_, "nope");
  ASSERT_FALSE(read_missing.has_value());
  EXPECT_EQ(read_missing.error().Message(), "no endpoint \"nope\"");
  // Still three, so the refused calls above logged nothing.
  EXPECT_EQ(EventsSince(*store_, ctx_, 0)->size(), 3u);
}

// Covers validation, replacement, deletion and the difference between an absent policy and a
// restrictive one.
TEST_F(PolicyTest, ProjectPolicyCRUD) {
  struct Case {
    std::string project, mode;
    StrList allowed;
    std::string error;  // empty: stored
  };
  // clang-format off
  const Case cases[] = {
      {"", "", {}, "project is required"},
      {"p", "permissive", {}, "set project policy: unknown command mode \"permissive\" (want \"strict\" or empty for "
                               "permissive)"},
      {"p", "strict", {},
       "set project policy: strict mode with an empty allowlist would refuse every command for project \"p\" — pass "
       "--allow-command, or leave the mode permissive"},
      {"p", "", {}, ""},
      {"q", "strict", {"make", "go test"}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Every case asks for local-only, which the check on p further down relies on. The refused
    // cases for p come before the accepted one.
    auto r = SetProjectPolicy(*store_, ctx_, c.project, true, c.mode, c.allowed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto q = GetProjectPolicy(*store_, ctx_, "q");
  ASSERT_TRUE(q.has_value());
  // The inner optional tells a stored row from none, so it has to be checked before the fields are
  // read through it.
  EXPECT_TRUE(q->has_value());
  EXPECT_TRUE((*q)->LocalOnly);
  EXPECT_EQ((*q)->CommandMode, "strict");
  EXPECT_EQ((*q)->AllowedCommands, (StrList{"make", "go test"}));

  // Replacing sets all three values at once.
  ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "q", false, "", {}).has_value());
  q = GetProjectPolicy(*store_, ctx_, "q");
  EXPECT_FALSE((*q)->LocalOnly);
  EXPECT_EQ((*q)->CommandMode, "");
  EXPECT_TRUE((*q)->AllowedCommands.empty());
  // A stored row that says false gives false: having a policy does not by itself make a project
  // local-only.
  EXPECT_FALSE(LocalOnly(*store_, ctx_, "q"));
  EXPECT_TRUE(LocalOnly(*store_, ctx_, "p"));

  ASSERT_TRUE(DeleteProjectPolicy(*store_, ctx_, "p").has_value());
  // Deleting again succeeds, so callers need not check first whether a policy exists.
  ASSERT_TRUE(DeleteProjectPolicy(*store_, ctx_, "p").has_value());
  auto gone = GetProjectPolicy(*store_, ctx_, "p");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // With no row there is no restriction. Only a failed read is treated as local-only.
  EXPECT_FALSE(LocalOnly(*store_, ctx_, "p"));
}

// Dropping the table makes every policy read fail. LocalOnly returns a plain bool and cannot
// report that, so it answers with the stricter value, while GetProjectPolicy passes the error on.
TEST_F(PolicyTest, UnreadablePolicyIsLocalOnly) {
  Exec("DROP TABLE project_policy");
  EXPECT_TRUE(LocalOnly(*store_, ctx_, "anything"));
  auto got = GetProjectPolicy(*store_, ctx_, "anything");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("get project policy: "));
}

TEST_F(PolicyTest, AnyLocalWorker) {
  auto [any0, n0, err0] = AnyLocalWorker(*store_, ctx_);
  EXPECT_FALSE(err0);
  EXPECT_FALSE(any0);
  // An empty fleet is not an error, so callers need the count to tell "no workers" from "no local
  // workers".
  EXPECT_EQ(n0, 0);

  Worker("remote", R"(["can-execute"])");
  Endpoint("e-r", "remote", "http://gpu-box:1", "llama3:8b");
  Worker("local", R"(["can-execute"])");
  Endpoint("e-l", "local", "127.0.0.1:1", "llama3:8b");
  // The remote worker is inserted first, and the count must still cover both: one local worker is
  // enough for a yes, but it does not cut the count short.
  auto [any, n, err] = AnyLocalWorker(*store_, ctx_);
  EXPECT_FALSE(err);
  EXPECT_TRUE(any);
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace zk::store
