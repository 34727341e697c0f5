/*
 * Pins the texts errnoText gives for Linux error codes. A table fixes the exact wording of chosen
 * codes, a second test covers numbers that have no text, and a sweep over 1 to 133 checks that the
 * assigned codes have distinct, lower-case texts.
 */
#include "platform/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>

namespace ostrel {
namespace {

TEST(ErrnoText, NamesTheCodesSocketsMeet) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {EAGAIN, "resource temporarily unavailable"},
      {EACCES, "permission denied"},
      {EINVAL, "invalid argument"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {EPIPE, "broken pipe"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ENETDOWN, "network is down"},
      {ENETUNREACH, "network is unreachable"},
      {ECONNABORTED, "software caused connection abort"},
      {ECONNRESET, "connection reset by peer"},
      {ENOBUFS, "no buffer space available"},
      {ENOTCONN, "transport endpoint is not connected"},
      {ETIMEDOUT, "connection timed out"},
      {ECONNREFUSED, "connection refused"},
      {EHOSTUNREACH, "no route to host"},
      {EINPROGRESS, "operation now in progress"},
      {EDOTDOT, "RFS specific error"},
      {EREMOTEIO, "remote I/O error"},
      {EHWPOISON, "memory page has hardware error"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.code), c.text) << "code " << c.code;
}

TEST(ErrnoText, CodesWithoutATextAreNumbered) {
  // 0 and -1 are no error codes, 41 and 58 are gaps in Linux's numbering, and 134 is the first
  // number past the sweep below. Each gives its number in decimal, as in "errno -1".
  for (int code : {0, -1, 41, 58, 134, 4095}) {
    EXPECT_EQ(errnoText(code), "errno " + std::to_string(code));
  }
}

// Every code Linux assigns has a text of its own: lower case but for acronyms, and no two
// codes share one.
TEST(ErrnoText, EveryAssignedCodeHasItsOwnLowerCaseText) {
  // These are cut out of a text before the search for capitals; a new text with another acronym
  // needs an entry here.
  constexpr std::string_view kAcronyms[] = {"RFS", "XENIX", "CSI", "I/O", "RF-kill"};
  // Maps each text to the first code that gave it, so a clash can name both codes.
  std::map<std::string, int> seen;
  for (int code = 1; code <= 133; ++code) {
    if (code == 41 || code == 58) continue;  // unassigned
    const std::string text = errnoText(code);
    ASSERT_FALSE(text.empty()) << "code " << code;
    // The numbered fallback would pass the other checks, being lower case and different for each
    // code, so it is ruled out by itself.
    EXPECT_NE(text, "errno " + std::to_string(code)) << "code " << code << " has no text";
    std::string rest = text;
    for (std::string_view acronym : kAcronyms) {
      // Only the first occurrence of each acronym is removed; a second one in the same text would
      // fail the check.
      if (const auto at = rest.find(acronym); at != std::string::npos)
        rest.erase(at, acronym.size());
    }
    for (char c : rest) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "code " << code << ": " << text;
    // emplace leaves an existing entry alone: on a clash fresh is false and where points to the
    // earlier code.
    const auto [where, fresh] = seen.emplace(text, code);
    EXPECT_TRUE(fresh) << "codes " << where->second << " and " << code << " share \"" << text
                       << "\"";
  }
}

}  // namespace
}  // namespace ostrel
