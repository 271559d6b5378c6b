// The audit chain's state kept outside the database: the tip file beside the
// key and what the handle knows of it. Only the chain's own code and the
// handle's making read this header, so that a change to it rebuilds them
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/audit/audit_internal.h"
#include "store/store.h"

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

// The tip file as a start finds it: its newest valid slot, or why it has
// none.
struct anchorRead {
  enum class kind { tip, missing, blank, unreadable, distrusted } state = kind::missing;
  recordedTip tip;
  bool older_form = false;  // the tip is a record sealed as the database's own tip is
  std::string why;          // for unreadable: what was wrong; for distrusted: the whole text
};

// What a start does with the tip file beside the key, judged from what it
// found there and the key file's marks alone.
struct anchorVerdict {
  enum class outcome {
    reanchor,    // write the tip afresh at the newest row, as the key file's line asks
    distrusted,  // unverifiable: the file is another user's, or another user may write it
    lost,        // unverifiable: the file that was kept is gone, empty or unreadable
    kept,        // anchor at the file's tip
    first,       // none kept yet: keep the tip the database records
  };
  outcome kind = outcome::first;
  std::string text;          // for distrusted and lost: what verify reports
  std::string why;           // for lost: what became of the file
  bool line_unused = false;  // the re-anchor line is there, but nothing is missing
};

// tip_kept: the key file says a tip was kept beside it; reanchor_asked: it
// carries the re-anchor line.
anchorVerdict judgeAnchor(const anchorRead& kept, bool tip_kept, bool reanchor_asked, const std::string& path);

// Keeps the chain's tip beside the key from now on: the anchor already
// there, or, the first time, the tip the database records (sealed just
// before). Says so at start when the database no longer holds the row the
// anchor names, and when the anchor is gone although the key file says one
// was kept, or is a file another user made or may write: then nothing is
// anchored until an operator acts. A tip file of the older form is taken
// once, until the key file says the file's records are sealed apart, and
// written again in its own form.
void anchorBesideTheKey(Store& s, const std::string& key_path, const std::string& chain_key);

}  // namespace zk::store
