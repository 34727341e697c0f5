#pragma once
// The system's own wording for operating-system error codes.

#include <string>

namespace ostrel {

// A lower-case description of the code ("permission denied", "invalid argument"), or
// "errno N" for a code that has none. The same text wherever the code shows up.
std::string errnoText(int code);

}  // namespace ostrel
