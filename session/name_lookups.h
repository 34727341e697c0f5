#pragma once
// The name lookups of one session's opens (the broker's name, the proxy's): one object,
// owned by the session for its whole life and handed down to every open, so that the
// session can hold its lookups to one at a time. Each open still resolves through dialTcp's
// own lookup until dialTcp takes this object.

namespace ostrel {

struct NameLookups {};

}  // namespace ostrel
