// The seat's side of the playbook: writing a new lesson file into a local
// checkout in exactly the form the loader accepts (proved by parsing it back
// before anything is written), the `lessons` verb (what a task would be
// given at a stage; a lesson added from the command line), and the lesson a
// completion or verdict carries, written also as a local file.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/client.h"
#include "cli/frame.h"

namespace zk::cli {

// Creates root/<slug>.md, never over an existing file; the bare file name.
// Nothing is written unless every check passes.
base::Result<std::string> WriteLesson(const std::string& root, const std::string& slug, const std::string& title,
                                      const std::vector<std::string>& tags, const std::string& role,
                                      const std::string& body);

// A recorded lesson written into $ZELTO_PLAYBOOK_DIR: the path written, or
// the warning that says why not (exactly one of the two is empty).
struct LessonFileOutcome {
  std::string Path;
  std::string Warning;
};
LessonFileOutcome AppendLessonFile(const std::string& lesson, const std::string& slug, const std::string& lessons_file);

// zelto lessons <for-task|add> ...
base::Result<> CmdLessons(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);

}  // namespace zk::cli
