#pragma once
// A rename that never replaces what is already at the target. The portable calls cannot say
// "fail if the target exists" in one step, so each platform brings its own form
// (common/<os>/rename_no_replace.cpp).

namespace halvorn {

// Renames `from` (relative to the folder `from_dir`, or AT_FDCWD) to `to` (relative to
// `to_dir`). Returns 0, or the errno of the failure; EEXIST when something is at the target.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace halvorn
