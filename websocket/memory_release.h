// Giving freed memory back to the system after a large message. The allocator keeps what a
// message of megabytes left behind for later use, and an idle gateway would hold the peak of its
// last spike for good; after such a message it is asked to return its free pages. Only large
// messages trigger it, and calls that arrive while a release runs are folded into one more pass,
// so a burst of many large messages costs a few releases rather than one each.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace morvalen::websocket {

// Messages at least this large leave free memory worth returning.
inline constexpr size_t kReleaseAfterMessageSize = size_t{1} << 20;

// Returns the allocator's free memory to the system (tcmalloc when the program is linked with
// it, else the C library's malloc).
void ReleaseFreeMemory();

}  // namespace morvalen::websocket
