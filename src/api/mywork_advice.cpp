/*
 * Builds the advice that the personal work view gives about registering a worker and keeping it
 * alive. registerAdvice chooses a script from the AdviceFacts: register it yourself, have an
 * administrator mint a token, or, for a self-chosen name, what chosenNameAdvice says. Each script
 * ends with keepAliveAdvice, appended through Then. An Advice is an ordered list of prose and
 * command parts held as plain text; worker names are quoted for the shell when a command is built,
 * and HTML escaping happens only when HTML() renders the list.
 */
#include "api/mywork_advice_internal.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/format.h"
#include "base/text.h"

namespace zk::api {

namespace {

// s as one word of a shell's command line.
std::string shellWord(const std::string& s) {
  // An empty s is not plain, so it comes out as '' and still fills its place as an argument. The
  // cast matters because isalnum is undefined for a negative char.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._@+-").find(c) != std::string_view::npos;
  });
  if (plain) return s;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "5 minutes" for 300, "90 seconds" for 90.
std::string spanText(int64_t seconds) {
  // Minutes are used only when they come out whole: 60 gives "1 minute", 90 stays in seconds, and
  // 0 is "0 seconds".
  const bool minutes = seconds >= 60 && seconds % 60 == 0;
  const int64_t n = minutes ? seconds / 60 : seconds;
  return std::to_string(n) + (minutes ? " minute" : " second") + (n == 1 ? "" : "s");
}

std::string quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

// A name the page does not speak for: what it cannot do, and the two ways
// an administrator opens the work to its holder.
Advice chosenNameAdvice(const AdviceFacts& f) {
  // The shell form is for the commands only; the prose shows f.Worker itself in curly quotes.
  const std::string name = shellWord(f.Worker);
  Advice a;
  a.Say("Your account " + quoted(f.Worker) +
        " was not made by an administrator, so its name is one you chose and this page takes, finishes and keeps "
        "alive no worker for it: a worker named " +
        quoted(f.Worker) + " may be another person's.");
  a.Say(
      "An administrator either replaces your account with one they make, for which this page works (they hand "
      "you its password; sign in with it):");
  a.Run("zelto account rm " + name);
  a.Run("zelto account create " + name + " --password -");
  a.Say("or mints a token for your worker (it shows the secret once; they hand it to you):");
  a.Run("zelto token create --role runner --session --name " + name);
  a.Say(
      "and with it, on your machine, you register the worker and work the queue with zelto instead of this page "
      "(paste the token when asked):");
  a.Run("zelto init --coordinator " + f.Coordinator + " --token -");
  a.Run("zelto session register --name " + name);
  a.Run("zelto task claim <task id>");
  a.Run("zelto task done <task id>");
  return a.Then(keepAliveAdvice(f));
}

}  // namespace

Advice& Advice::Say(std::string prose) {
  parts_.push_back({std::move(prose), false});
  return *this;
}

Advice& Advice::Run(std::string command) {
  parts_.push_back({std::move(command), true});
  return *this;
}

Advice& Advice::Then(const Advice& more) {
  // Copies the parts and leaves more as it was. more must be another Advice, since a vector cannot
  // insert a range of its own elements.
  parts_.insert(parts_.end(), more.parts_.begin(), more.parts_.end());
  return *this;
}

std::string Advice::HTML() const {
  std::string out;
  // True while a <p> awaits its end tag. Prose parts in a row share one paragraph, joined by a
  // space, and a command closes it first because a <pre> cannot stand inside a <p>: Say a, Say b,
  // Run c gives <p>a b</p> and then the block for c.
  bool open = false;
  for (const part& p : parts_) {
    if (p.command) {
      if (open) out += "</p>";
      open = false;
      out += "<pre><code>" + base::HTMLEscape(p.text) + "</code></pre>";
      continue;
    }
    out += open ? " " : "<p>";
    open = true;
    out += base::HTMLEscape(p.text);
  }
  if (open) out += "</p>";
  return out;
}

// The division cuts to a whole: 30 gives 10, 300 gives 100 and is held to 60, and 2 gives 0 and is
// raised to 1, so the loop never sleeps for 0 seconds.
int64_t beatSeconds(int64_t ttl) { return std::clamp<int64_t>(ttl / 3, 1, 60); }

Advice keepAliveAdvice(const AdviceFacts& f) {
  Advice a;
  a.Say("A task you take stays yours while your worker " + quoted(f.Worker) + " is heard from at least every " +
        spanText(f.StaleTTL) + "; after a longer silence it goes back to the queue.");
  // The page beats only for a signed-in account whose name speaks for the worker; in the other
  // cases the command is the whole advice.
  if (f.AuthOn && f.NameGiven) {
    a.Say(
        "This page keeps it alive while it is open and you are signed in; with the page closed, run this where "
        "zelto acts for your worker:");
  } else {
    a.Say("Keep it alive by running this where zelto acts for your worker:");
  }
  const int64_t every = beatSeconds(f.StaleTTL);
  // One number fills both places in the command, so the wait it reports is the wait it makes.
  a.Run(base::Sprintf(kKeepAliveCommand, every, every));
  return a;
}

// An administrator (or anyone, without authentication) registers the worker;
// anyone else is given a session token by an administrator and registers it
// under that. A session registered under the name is what Take assigns to;
// a runner would take the queue itself.
Advice registerAdvice(const AdviceFacts& f) {
  // Tested before the rest, and only for someone who is not an administrator: an administrator
  // with a self-chosen name still gets the steps for registering it directly.
  if (f.AuthOn && !f.Admin && !f.NameGiven) return chosenNameAdvice(f);
  const std::string name = shellWord(f.Worker);
  Advice a;
  if (!f.AuthOn || f.Admin) {
    a.Say(f.AuthOn ? "As an administrator you register it. If zelto does not act for you at " + f.Coordinator +
                         " yet, set it up (paste your administrator token when asked):"
                   : "Register it. If zelto does not act at " + f.Coordinator + " yet, set it up:");
    // Without authentication there is no token to paste, so the flag is left off.
    a.Run("zelto init --coordinator " + f.Coordinator + (f.AuthOn ? " --token -" : ""));
    a.Say("Then register it, and reload this page:");
    a.Run("zelto session register --name " + name);
  } else {
    a.Say("An administrator mints a token for your worker (it shows the secret once; they hand it to you):");
    a.Run("zelto token create --role runner --session --name " + name);
    a.Say("With it, on your machine, you register the worker (paste the token when asked), then reload this page:");
    a.Run("zelto init --coordinator " + f.Coordinator + " --token -");
    a.Run("zelto session register --name " + name);
  }
  return a.Then(keepAliveAdvice(f));
}

}  // namespace zk::api
