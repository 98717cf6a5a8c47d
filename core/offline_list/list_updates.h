#pragma once
// Keeping the copy of the known-bad list current, and settling what it matched while the
// service could not be reached.

#include <cstddef>

#include "halvorn/app.h"
#include "halvorn/offline_list.h"
#include "halvorn/result.h"

namespace halvorn {

// Brings the copy up to date from the handle's service: an update from the version held, else
// the whole list (none held, the service cannot make an update from it, or the update was
// refused). A refused or failed download leaves the copy as it was; the reason is logged and
// kept for the service status, which is announced again either way.
Status update_known_list(const AppHandle& app);

// Asks the service about every digest the copy matched while it could not be reached. Those it
// still knows as threats are settled; the others leave the record (the open detections the copy
// made) and the page is told to drop them. How many were withdrawn, or the lookup's error (the
// matches then wait for the next try). In private mode nothing is asked and nothing withdrawn.
Result<std::size_t> confirm_offline_matches(const AppHandle& app);

// The text every detection the copy made carries, and that withdrawal looks for.
inline constexpr const char* kOfflineMatchMarker = "(matched offline, list of ";

}  // namespace halvorn
