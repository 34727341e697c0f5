#pragma once
// What the daemon makes sure of before it does anything else, whatever state its parent left
// the process in.

#include "platform/error.h"

namespace ostrel {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no descriptor
// opened later (a broker connection) can take its number and receive what is meant for
// standard input, output or error; and sets SIGPIPE to be ignored, so that a write to a pipe or
// socket whose reader has gone fails with EPIPE instead of killing the process. No handler is
// installed: every other signal keeps the disposition it came with.
// An error when /dev/null could not be opened for a closed descriptor.
Error prepareProcess();

}  // namespace ostrel
