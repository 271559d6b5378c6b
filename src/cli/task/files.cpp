/*
 * Implements the file, render and image commands. Each parses its flags around one leading value;
 * the file verbs then move or list stored files, while render and image build a wire::Task, create
 * it and print its id. uploadOrRefFile is the upload path shared by "file add" and render's --file
 * list. Render uploads its inputs first, because the task refers to them by the ids the server
 * hands back. Ids and listings go to the output stream, progress to the error stream.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/frame_internal.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/table.h"
#include "cli/task/files_internal.h"
#include "cli/task/taskid_internal.h"
#include "seat/image_slug.h"
#include "wire/task.h"

namespace zk::cli {

namespace {

// The words of the text that come first when it does not begin with "-",
// and are otherwise the first of those left after the flags.
struct fileVerbArgs {
  std::string Value;
  std::vector<std::string> Rest;  // for the flag set
};
// Lets the value stand before or after the flags. For "cmd --priority 1" it returns "cmd" and
// leaves the two flag words; for "--priority 1 cmd" it returns an empty value, and the caller
// takes Arg(0) once the flags are parsed.
fileVerbArgs leadingFileArg(const std::vector<std::string>& args) {
  if (!args.empty() && !args[0].starts_with("-")) return {args[0], {args.begin() + 1, args.end()}};
  return {"", args};
}

// The text split at every ",", as it stands: members neither trimmed nor
// dropped; nothing for an empty text.
std::vector<std::string> splitRenderList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Each round takes the text up to the next comma or the end. "a,,b" gives "a", "" and "b", and
    // "a," gives "a" and "".
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// An absolute path is only cleaned; a relative one is joined to the working directory. Nothing is
// returned when that directory cannot be read or does not fit the 4096-byte buffer.
std::optional<std::string> fastPathAbsolute(const std::string& path) {
  if (path.starts_with("/")) return base::CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
  // getcwd ends its text with a zero byte, and the string still has its full size, so it is cut
  // there before more path is added.
  cwd.resize(std::char_traits<char>::length(cwd.data()));
  return base::JoinPath({cwd, path});
}

// A decimal at s[i]: blanks skipped, an optional sign, at least one digit;
// false on no digits or an overflow.
bool scanSizeDecimal(std::string_view s, size_t& i, int64_t& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // still fits, because (INT64_MAX - 7) / 10 is that same number; for an 8 the limit drops by
    // one and the scan fails.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  if (i == digits) return false;
  // v is never negative here and at most INT64_MAX, so negating it cannot overflow.
  out = neg ? -v : v;
  return true;
}

// Uploads one local file, attached to a task if one is named, and prints its id, name, mode and
// size separated by tabs.
base::Result<> fileAdd(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  fileVerbArgs p = leadingFileArg(args);
  base::FlagSet fs("file add");
  std::string* task = fs.String("task", "", "attach to this task id");
  std::string* name = fs.String("name", "", "logical dest name (default: basename)");
  std::string* kind = fs.String("kind", "input", "file kind: input|training|output");
  bool* fast = fs.Bool("fast", false, "also record the source for a direct rsync fast-path to the endpoint");
  if (base::Error stop = parseOrExit(fs, p.Rest, io)) return base::Fail(stop);
  if (p.Value.empty()) p.Value = fs.Arg(0);
  if (p.Value.empty()) {
    return base::Fail(
        base::NewError("usage: zelto file add <path> [--task id] [--name dest] [--kind input|training] [--fast]"));
  }
  std::string task_id = *task;
  // The task id is resolved before the upload, so an id that cannot be resolved ends the command
  // with nothing sent. An empty id stays empty and the file is stored unattached.
  if (!task_id.empty()) {
    auto full = resolveTaskID(ctx, c, task_id);
    if (!full) return base::Fail(full.error());
    task_id = *full;
  }
  auto stored = uploadOrRefFile(ctx, c, p.Value, *name, *kind, task_id, *fast);
  if (!stored) return base::Fail(stored.error());
  io.Out << base::Sprintf("%s\t%s\t%s\t%d bytes", stored->ID, stored->Name, stored->Mode, stored->Size) << "\n";
  return {};
}

// Reads the metadata first, because it decides whether there is anything to download and supplies
// both the default name and the digest for the transfer.
base::Result<> fileGet(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) return base::Fail(base::NewError("usage: zelto file get <id> [dest]"));
  const std::string& id = args[0];
  auto meta = GetFileMeta(c, ctx, id);
  if (!meta) return base::Fail(meta.Err);
  const wire::File& f = meta.Value;
  // For a direct file the command names the recorded source and stops, without trying a download.
  if (f.Mode == "direct") return base::Fail(base::Errorf("file %s is direct (at %s); fetch it from there", id, f.Src));
  std::string dest = args.size() > 1 ? args[1] : "";
  if (dest.empty()) {
    // The stored name is another seat's text: only its last element may
    // name a file here, in the current directory.
    dest = f.Name.substr(f.Name.rfind('/') == std::string::npos ? 0 : f.Name.rfind('/') + 1);
    // What is left after the last slash can still be unusable: "out/" leaves nothing, and "a/.."
    // leaves the parent directory. Such names are refused, and the user has to pass a destination.
    if (dest.empty() || dest == "." || dest == "..") {
      return base::Fail(base::Errorf("file %s has no usable name (%q); pass a destination", id, f.Name));
    }
  }
  auto got = c.DownloadFileTo(ctx, id, dest, f.SHA256);
  if (!got) {
    // A digest mismatch gets the file id put in front of it; other download errors are passed on
    // as they are.
    if (base::As<httpc::DigestMismatchError>(got.error()) != nullptr) {
      return base::Fail(base::Errorf("file %s: %w", id, got.error()));
    }
    return base::Fail(got.error());
  }
  io.Out << base::Sprintf("wrote %s (%d bytes)", dest, f.Size) << "\n";
  return {};
}

// The task is required: there is no listing across tasks. The id given is resolved to the full one
// before the files are asked for.
base::Result<> fileList(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("file ls");
  std::string* task = fs.String("task", "", "list files attached to this task id");
  if (base::Error stop = parseOrExit(fs, args, io)) return base::Fail(stop);
  if (task->empty()) return base::Fail(base::NewError("usage: zelto file ls --task <id>"));
  auto full = resolveTaskID(ctx, c, *task);
  if (!full) return base::Fail(full.error());
  auto files = ListTaskFiles(c, ctx, *full);
  if (!files) return base::Fail(files.error());
  TableWriter tw;
  // The tabs separate the table's columns, so the heading and the row format below must keep the
  // same five fields in the same order.
  tw.Add("ID\tNAME\tKIND\tMODE\tSIZE");
  for (const auto& f : *files) tw.Add(base::Sprintf("%s\t%s\t%s\t%s\t%d", f.ID, f.Name, f.Kind, f.Mode, f.Size));
  tw.Flush(io.Out);
  return {};
}

}  // namespace

// Checks the local path before anything is sent. stat follows symbolic links, so a link to a
// directory is refused like the directory itself. The name falls back to the last element of the
// path.
base::Result<wire::File> uploadOrRefFile(const base::Context& ctx, const Client& c, const std::string& path,
                                         const std::string& name, const std::string& kind, const std::string& task_id,
                                         bool fast) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::MakePathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("%s is a directory (single files only for now)", path));
  const std::string stored_name = name.empty() ? base::BasePath(path) : name;
  std::string src;
  if (fast) {
    // The source is recorded as host:path, for example "box:/data/a.png", and the path must be
    // absolute to mean anything outside this directory. If it cannot be made absolute, src stays
    // empty and the upload goes ahead without it.
    if (auto abs = fastPathAbsolute(path)) src = base::Hostname().value_or("") + ":" + *abs;
  }
  return c.UploadInlineFile(ctx, task_id, stored_name, kind, path, src);
}

// Lowercasing first lets "1024X768" through as well. For "1024x768" the first scan stops at index
// 4 on the "x", the second starts at index 5, and the result is {1024, 768}. Blanks are skipped
// before a number but not before the "x", so "1024 x768" is refused.
std::optional<std::pair<int64_t, int64_t>> parseImageSize(std::string_view size) {
  const std::string s = base::ToLower(size);
  size_t i = 0;
  int64_t w = 0;
  int64_t h = 0;
  if (!scanSizeDecimal(s, i, w)) return std::nullopt;
  if (i >= s.size() || s[i] != 'x') return std::nullopt;
  ++i;
  if (!scanSizeDecimal(s, i, h)) return std::nullopt;
  return std::pair{w, h};
}

// Leaves out whatever was not set, so that the runner's own defaults apply; a seed of 0 stands for
// a random one. The members are added in alphabetical order: 1024x768 with seed 7 gives height,
// seed, width.
std::string imageParamsJSON(const imageParams& p) {
  auto text = base::json::MarshalObject([&](base::json::ObjectWriter& o) {
    if (p.Height > 0) o.Field("height", p.Height);
    if (!p.Model.empty()) o.Field("model", p.Model);
    if (!p.Negative.empty()) o.Field("negative", p.Negative);
    if (p.Seed != 0) o.Field("seed", p.Seed);
    if (p.Steps > 0) o.Field("steps", p.Steps);
    if (p.Width > 0) o.Field("width", p.Width);
  });
  return text.value_or("{}");
}

base::Result<> CmdFile(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (args.empty()) return base::Fail(base::NewError("usage: zelto file <add|get|ls> ..."));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "add") return fileAdd(ctx, c, rest, io);
  if (args[0] == "get") return fileGet(ctx, c, rest, io);
  if (args[0] == "ls") return fileList(ctx, c, rest, io);
  return base::Fail(base::Errorf("unknown file subcommand %q (want add|get|ls)", args[0]));
}

// Turns the flags into context refs of the forms workdir=, timeout=, file: and output:, in that
// order, and creates a render task that carries them.
base::Result<> CmdRender(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  fileVerbArgs p = leadingFileArg(args);
  base::FlagSet fs("render");
  int64_t* priority = fs.Int("priority", 3, "priority 1 (top) .. 4");
  std::string* workdir = fs.String("workdir", "", "remote working directory for the job");
  int64_t* timeout = fs.Int("timeout", 0, "per-job timeout in seconds (0 = driver default)");
  std::string* files = fs.String("file", "", "comma-separated local input files to transfer to the GPU box");
  std::string* outputs = fs.String("output", "", "comma-separated remote output paths to capture back");
  bool* training = fs.Bool("training", false, "mark transferred --file inputs as training data");
  bool* fast = fs.Bool("fast", false, "use the direct rsync fast-path to the endpoint (still stored on the server)");
  // The default project comes from the config, which is therefore loaded before the flags are
  // parsed, even when --project is given.
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project this task belongs to");
  if (base::Error stop = parseOrExit(fs, p.Rest, io)) return base::Fail(stop);
  if (p.Value.empty()) p.Value = fs.Arg(0);
  if (p.Value.empty()) return base::Fail(base::NewError("command is required: zelto render \"<command>\" [flags]"));
  std::vector<std::string> refs;
  if (!workdir->empty()) refs.push_back("workdir=" + *workdir);
  if (*timeout > 0) refs.push_back("timeout=" + std::to_string(*timeout));
  for (const std::string& f : splitRenderList(*files)) {
    // The task does not exist yet, so the file is stored with no task id and linked through its
    // "file:" ref. A failed transfer returns before CreateTask, so no task is left waiting for an
    // input that never arrived; files sent earlier in the list have been uploaded by then.
    auto stored = uploadOrRefFile(ctx, c, f, "", *training ? "training" : "input", "", *fast);
    if (!stored) return base::Fail(base::Errorf("transfer %s: %w", f, stored.error()));
    refs.push_back("file:" + stored->ID);
    // Progress goes to the error stream, so a script that captures the output gets the task id and
    // nothing else.
    io.Err << base::Sprintf("stored %s on server (%s)", stored->Name, stored->ID) << "\n";
  }
  for (const std::string& o : splitRenderList(*outputs)) refs.push_back("output:" + o);
  wire::Task t;
  t.Type = "render";
  t.Brief = p.Value;
  t.Priority = *priority;
  t.RequiredCaps = {"gpu-render"};
  t.ContextRefs = std::move(refs);
  t.Project = *project;
  auto id = CreateTask(c, ctx, t);
  if (!id) return base::Fail(id.error());
  io.Out << *id << "\n";
  return {};
}

// Creates an image task with the prompt as its brief and the settings as one JSON text in the
// context refs. Nothing is uploaded.
base::Result<> CmdImage(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io) {
  fileVerbArgs p = leadingFileArg(args);
  base::FlagSet fs("image");
  int64_t* priority = fs.Int("priority", 3, "priority 1 (top) .. 4");
  std::string* negative = fs.String("negative", "", "negative prompt");
  std::string* size = fs.String("size", "", "image size WxH, e.g. 1024x1024");
  int64_t* steps = fs.Int("steps", 0, "sampler steps (0 = runner/schnell default)");
  int64_t* seed = fs.Int64("seed", 0, "seed (0 = random)");
  std::string* model = fs.String("model", "", "checkpoint/model name (overrides runner default)");
  std::string* project = fs.String("project", LoadConfig(io.Err).Project, "project this task belongs to");
  if (base::Error stop = parseOrExit(fs, p.Rest, io)) return base::Fail(stop);
  if (p.Value.empty()) p.Value = fs.Arg(0);
  if (p.Value.empty()) return base::Fail(base::NewError("prompt is required: zelto image \"<prompt>\" [flags]"));
  imageParams params;
  if (!size->empty()) {
    auto wh = parseImageSize(*size);
    // A size that was given but cannot be read is refused here; an empty one leaves width and
    // height out of the parameters.
    if (!wh) return base::Fail(base::Errorf("invalid --size %q (want WxH, e.g. 1024x1024)", *size));
    params.Width = wh->first;
    params.Height = wh->second;
  }
  params.Steps = *steps;
  params.Seed = *seed;
  params.Model = *model;
  params.Negative = *negative;
  wire::Task t;
  t.Type = "image";
  t.Brief = p.Value;
  t.Priority = *priority;
  t.RequiredCaps = {"image-gen"};
  // A chosen model is also put into the required capabilities, in slug form, next to the general
  // image one. The parameters keep the name as it was typed.
  if (!model->empty()) t.RequiredCaps.push_back("image-model:" + seat::ImageModelSlug(*model));
  t.ContextRefs = {imageParamsJSON(params)};
  t.Project = *project;
  auto id = CreateTask(c, ctx, t);
  if (!id) return base::Fail(id.error());
  io.Out << *id << "\n";
  return {};
}

}  // namespace zk::cli
