#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "cli/task/lessons.h"
#include "playbook/playbook.h"

namespace zk::cli {

// The two synopses the lessons refusals quote.
const std::string& lessonsUsage();

base::Result<std::string> lessonFileName(const std::string& slug);
std::string renderLesson(const std::string& title, const std::vector<std::string>& tags, const std::string& role,
                         const std::string& body);

base::Result<> lessonsForTask(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                              const Streams& io);
base::Result<> lessonsAdd(const std::vector<std::string>& args, const Streams& io);

// "-" reads in to its end; any other path that file whole.
base::Result<std::string> readBodyFile(const std::string& path, std::istream& in);
// dir, else $ZELTO_PLAYBOOK_DIR; there is no default.
base::Result<std::string> playbookRoot(const std::string& dir);

// The lesson of a completion or verdict: the text, or the file's content.
base::Result<std::string> resolveLessons(const std::string& lessons, const std::string& lessons_file, std::istream& in);
// AppendLessonFile, reported on the terminal; never fails the caller.
void appendLessonLocally(const std::string& lesson, const std::string& slug, const std::string& lessons_file,
                         const Streams& io);
// The text without its level-one headings and marker lines, trimmed.
std::string lessonBodyOf(const std::string& lesson);

void printEntries(std::ostream& out, const std::string& heading, const std::vector<playbook::Entry>& entries);
void printRejections(std::ostream& out, const std::vector<playbook::Rejection>& rejections);
// "%dB" below 1024, else "%.1fK".
std::string humanBytes(int64_t n);

}  // namespace zk::cli
