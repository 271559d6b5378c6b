// What the personal work view advises its person to run: prose, and each
// command on a line of its own, set apart, so that it is copied whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zk::api {

// The keep-alive for a closed page, as the README gives it: it goes on
// through beats that do not reach the coordinator and stops, saying why,
// once the token is refused or the worker is gone. Both %d are the seconds
// between beats.
inline constexpr char kKeepAliveCommand[] =
    "while e=$(zelto session heartbeat 2>&1 >/dev/null) || case $e in *'/heartbeat: 40'[134]*|*'/heartbeat: not "
    "found'*) false ;; *'/heartbeat: '*) echo \"$e; trying again in %d s\" >&2 ;; *) false ;; esac; do sleep %d; "
    "done; echo \"$e; the keep-alive stops\" >&2";

class Advice {
 public:
  Advice& Say(std::string prose);
  Advice& Run(std::string command);
  Advice& Then(const Advice& more);
  // Paragraphs of prose, each command in a <pre> of its own.
  std::string HTML() const;

 private:
  struct part {
    std::string text;
    bool command = false;
  };
  std::vector<part> parts_;
};

// What the advice rests on.
struct AdviceFacts {
  std::string Worker;       // the name shown, which a worker is registered under
  std::string Coordinator;  // where zelto is to act
  bool AuthOn = false;
  bool Admin = false;
  // The signed-in account's name speaks for a worker of that name, so the
  // page takes, finishes and keeps alive for it.
  bool NameGiven = true;
  int64_t StaleTTL = 0;  // seconds a claim outlives its worker's silence
};

// How often a keeper beats: a third of the stale interval, so that one late
// beat loses nothing, within a second and a minute.
int64_t beatSeconds(int64_t ttl);

// What keeps a claim, and the line that does it where the page does not.
Advice keepAliveAdvice(const AdviceFacts& f);

// Who registers a worker of the page's name, and how, step by step, then
// what keeps it alive; for a name the page does not speak for, what needs
// an administrator instead.
Advice registerAdvice(const AdviceFacts& f);

}  // namespace zk::api
