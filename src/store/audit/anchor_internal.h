// The audit chain's state kept outside the database: the tip file beside the
// key and what the handle knows of it. Only the chain's own code and the
// handle's making read this header, so that a change to it rebuilds them
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::store {

struct auditOutside {
  std::string anchor_path;  // the tip file beside the key; "" until sealed, and while it is lost
  int64_t anchor_id = 0;    // the newest keyed row it names (0: none yet)
  std::string anchor_hash;
  std::size_t next_slot = 0;  // the anchor file's slot the next tip goes to
  int64_t pending_id = 0;     // a tip an append recorded, anchored once its transaction commits
  std::string pending_hash;
  std::string unverifiable;  // why the chain cannot be checked under this key
  std::string key_path;      // the key file, whose mark says a tip is kept beside it
  bool tip_kept = false;     // whether it carries that mark
  bool tip_apart = false;    // whether it says the tip file's records are sealed with their own key
  std::string tip_lost;      // why the tip beside the key, once kept, vouches for nothing now
};

}  // namespace zk::store
