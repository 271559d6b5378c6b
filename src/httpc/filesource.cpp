// A local file as a streamed request body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "httpc/httpc.h"

namespace zk::httpc {

namespace {

// Deleter for the shared descriptor: once the last owner is gone it closes the file, then frees
// the heap int that held the number.
struct fdCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

}  // namespace

Result<BodySource> FileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
  // Taken into ownership before fstat, so that the early return below closes the descriptor too.
  std::shared_ptr<const int> owned(new int(fd), fdCloser{});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::MakePathError("stat", path, errno));
  const auto size = static_cast<int64_t>(st.st_size);
  // pread from an offset of each send's own, so that a resend starts over.
  return BodySource([owned, size, path]() -> Result<BodyStream> {
    auto offset = std::make_shared<off_t>(0);
    // The stream holds its own reference to the descriptor and may outlive the BodySource. At the
    // end of the file pread gives 0, which is passed on as 0.
    return BodyStream{size, [owned, offset, path](char* buf, size_t n) -> Result<size_t> {
                        for (;;) {
                          ssize_t got = ::pread(*owned, buf, n, *offset);
                          if (got >= 0) {
                            *offset += got;
                            return static_cast<size_t>(got);
                          }
                          // A read interrupted by a signal is tried again at the same offset.
                          if (errno != EINTR) return base::Fail(base::MakePathError("read", path, errno));
                        }
                      }};
  });
}

}  // namespace zk::httpc
