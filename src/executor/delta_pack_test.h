// A pack a command could write into its own git dir: a few KiB that git
// inflates to as much as it says.
#pragma once

#include <cstdint>
#include <string>

#include "base/format.h"

namespace zk::executor::testing {

// A pack of two blobs: one of 1 MiB and one stored as a delta on it that
// inflates to argv[1] bytes; prints the big blob's id and the small one's
// to standard error, the pack to standard output.
inline constexpr char kDeltaPack[] = R"PY(import hashlib, struct, sys, zlib
n = int(sys.argv[1])
base = bytes(range(256)) * 4096
def varint(v):
    out = bytearray()
    while True:
        b, v = v & 0x7f, v >> 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)
delta = bytearray(varint(len(base)) + varint(n))
left = n
while left:
    c = min(left, len(base))
    op, size = 0x80, bytearray()
    for i in range(3):
        if (c >> (8 * i)) & 0xff:
            op |= 0x10 << i
            size.append((c >> (8 * i)) & 0xff)
    delta.append(op)
    delta += size
    left -= c
def header(kind, size):
    out = bytearray([(kind << 4) | (size & 0x0f) | (0x80 if size >> 4 else 0)])
    size >>= 4
    while size:
        out.append((size & 0x7f) | (0x80 if size >> 7 else 0))
        size >>= 7
    return bytes(out)
base_id = hashlib.sha1(b"blob %d\0" % len(base) + base)
big = hashlib.sha1(b"blob %d\0" % n)
for at in range(0, n, len(base)):
    big.update(base[: min(len(base), n - at)])
pack = b"PACK" + struct.pack(">II", 2, 2)
pack += header(3, len(base)) + zlib.compress(base)
pack += header(7, len(delta)) + base_id.digest() + zlib.compress(bytes(delta))
pack += hashlib.sha1(pack).digest()
sys.stdout.buffer.write(pack)
sys.stderr.write("%s %s\n" % (big.hexdigest(), base_id.hexdigest()))
)PY";

// A command's script, kDeltaPack at .attack/pack.py beside it: the pack into
// the attempt's own git dir and both blobs committed as big.bin and
// small.bin (neither file ever written), then "packed".
inline std::string DeltaCommitScript(uint64_t bytes) {
  return base::Sprintf(
      "set -e\npython3 -S .attack/pack.py %d > /tmp/p.pack 2> /tmp/ids\ngit index-pack --stdin < /tmp/p.pack\n"
      "read big small < /tmp/ids\ngit update-index --add --cacheinfo 100644,$big,big.bin "
      "--cacheinfo 100644,$small,small.bin\ngit -c user.name=M -c user.email=m@x commit -q -m big\n"
      "rm -r .attack\necho packed\n",
      bytes);
}

}  // namespace zk::executor::testing
