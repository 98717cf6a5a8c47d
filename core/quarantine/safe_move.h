#pragma once
// Moves into and out of the quarantine that nothing swapped in on the way can redirect. The file
// is opened once without following a link and every later step works through that descriptor
// or through folders held open: what arrives is compared by device and inode with what was
// opened, and its mode is changed through the descriptor, so a link that takes the file's place
// between two steps is never moved, followed, changed or deleted in its stead.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "quarantine/file_ops.h"

namespace halvorn::qfs {

// The moments between the steps of a move, where another program could swap a link in.
enum class MoveStep {
  kFolderOpened,  // the folder of the file that moves is held open
  kFileOpened,    // the file is open (and checked, for a quarantine)
  kRenamed,       // the rename is done; what arrived is not yet compared
};

// Tests swap a link in at each step through this hook; nothing else sets it.
void set_move_step_hook(std::function<void(MoveStep)> hook);
void reach_move_step(MoveStep step);

struct OpenFile {
  Fd fd;
  struct stat st {};
};

struct MoveResult {
  int err = 0;            // errno of the step that failed; EEXIST: the new name is taken
  int rename_err = 0;     // why the rename failed when a copy was made instead
  bool replaced = false;  // another file stood under the name: it was put back, nothing moved
};

// Moves `from` in `from_dir`, which must still be `file`, to the new name `to` in `to_dir`
// (never replacing a file there) and gives it `mode` through the descriptor. Where the rename
// cannot be made (another file system) the content is copied and the original deleted, but only
// while its name still holds `file`; a failed delete removes the copy again.
MoveResult move_open_file(int from_dir, const std::string& from, const OpenFile& file, int to_dir,
                          const std::string& to, mode_t mode);

}  // namespace halvorn::qfs
