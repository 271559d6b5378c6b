// The usage text, printed from the verb table, and the two verbs' own help
// texts.
#include <string>

#include "cli/frame_internal.h"

namespace zk::cli {

namespace {

constexpr std::string_view kUsageHead = "Usage: zelto <command> [args...]\n\nCommands:\n";
// The leading line break separates this footer from the command list; after a last entry that ends
// in a line break it shows as a blank line.
constexpr std::string_view kUsageFoot =
    "\nConnection: set ZELTO_COORDINATOR (default http://localhost:7000) and ZELTO_TOKEN.\n";

// A raw literal, printed exactly as laid out here, indentation included. A closing parenthesis
// directly followed by a double quote would end it early; ("70 strict") is fine because there the
// quote comes first.
constexpr std::string_view kRoadmapHelp =
    R"(zelto roadmap — per-project ordered work, cut into scope slices (design §3)

  new --project <p> --title <t>        create a roadmap
  ls --project <p>                     list a project's roadmaps
  items <roadmap-id>                   list items in order, with their slice fields
  item add <roadmap-id> --title <t> [--intent <s>] [--priority <1-5>]
  item slice <item-id> [flags]         SET all eight slice fields (see below)
  item start <item-id> [--caps a,b]    create the task from the slice and link it (ONCE: a
                                       second start returns the SAME task id, not a new task)

item slice flags (every one is OPTIONAL, and omitting one CLEARS it):
  --pipeline <name>      which pipeline runs this slice; must be a DEFINED name
  --difficulty <0-100[ strict]>
                         routing difficulty; 0 means unset, not trivial. Add the word
                         "strict" ("70 strict") to refuse the grace-window fallback to an
                         under-tier worker; it needs a non-zero difficulty to mean anything
  --deps <id,id>         roadmap ITEM ids, same roadmap only
  --files <p,p>          touched paths
  --done-checks <s;s>    objective checks, SEMICOLON-separated (a check may contain a comma)
  --risks <f,f>          risk flags; one of: schema auth security credentials release
                         public-api migration. Any risk flag blocks automatic landing (§5)
  --tags <t,t>           "dimension:value", or a bare value that is unambiguous

⛔ "item slice" IS A WHOLE-SLICE WRITE, NOT A PATCH. It maps to PUT, so a flag you leave out is
   written as EMPTY rather than left alone. To change one field, read the item with "items"
   first and pass every value you want to keep.
)";

// Plain text, not built from a table as the usage text is, so a change to the stage names, the
// on_failure actions or the dispatchable shapes has to be repeated here by hand.
constexpr std::string_view kPipelineHelp = R"(usage: zelto pipeline <list|show|set|validate|rm> [args]

  list                        every effective definition with its source (shipped|override|custom)
  show <name> [--json]        one definition; --json prints the stored JSON verbatim
  set --file <path>|-         store a definition (admin); - reads stdin
  validate --file <path>|-    dry-run the same checks and write NOTHING
  rm <name>                   remove an override or custom definition (admin)

Writing a definition:
  Stage names are a CLOSED vocabulary: scope, brief, execute, review, land.
  The five on_failure actions are: retry, rebrief, escalate, handoff, fail.
  Definitions are global by name: there are no per-project definitions.
  V3 is checked now against registered workers and NOT continuously — a worker leaving
  later is not detected (runtime warning deferred).

  rebrief and handoff are refused today (not implemented yet), as is exponential backoff.
  A custom name is DISPATCHABLE once stored, provided its shape is one v1's reactor runs:
    A [brief? execute review land?]   B [scope(fan_out child_template=<an A-shape>)]
    C [scope(fan_out shared_branch) execute review land?]
  "set" and "validate" warn when a definition is stored but not dispatchable, and name the rule.
)";

}  // namespace

// The text is assembled on the first call and kept. The command table is therefore read then and
// not during static initialization, and entries added to it afterwards would not show.
const std::string& usageText() {
  static const std::string text = [] {
    std::string t(kUsageHead);
    // Entries follow in table order with nothing put between them, so each Usage has to carry its
    // own line break.
    for (const auto& c : commandTable()) t += c.Usage;
    // append yields a reference to t, but the lambda's deduced return type is a plain std::string,
    // so the text is copied out before t is destroyed.
    return t.append(kUsageFoot);
  }();
  return text;
}

// The static string gives the returned reference something that outlives the call; a string made
// from the view on each call would leave it dangling.
const std::string& roadmapHelpText() {
  static const std::string text(kRoadmapHelp);
  return text;
}

const std::string& pipelineHelpText() {
  static const std::string text(kPipelineHelp);
  return text;
}

}  // namespace zk::cli
