#pragma once
// Ending a TCP connection so that the peer hears nothing more of it.

namespace ostrel {

// Sets the socket `fd` to reset its connection (RST) when its descriptor is released, dropping
// whatever it still holds unsent (SO_LINGER 0), and shuts it down, which wakes every thread
// blocked in it. The descriptor itself stays open for its owner to release.
void abortSocket(int fd);

}  // namespace ostrel
