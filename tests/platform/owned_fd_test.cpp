// The descriptor owner: closes exactly what it still owns, once.

#include "platform/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace ostrel {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors: the ends of a pipe.
std::pair<int, int> freshPipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(OwnedFd, ClosesWhatItOwnsWhenItGoes) {
  auto [first, second] = freshPipe();
  { const OwnedFd owner(first); }
  EXPECT_FALSE(isOpen(first));

  int handedOn = -1;
  {
    OwnedFd owner(second);
    handedOn = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(handedOn, second);
  EXPECT_TRUE(isOpen(second)) << "a released descriptor was closed";
  ::close(second);
}

TEST(OwnedFd, MovesCloseOnlyTheDescriptorThatIsReplaced) {
  auto [first, second] = freshPipe();
  OwnedFd a(first);
  OwnedFd b(second);
  b = std::move(a);  // b's old descriptor goes; a's moves over
  EXPECT_FALSE(isOpen(second));
  EXPECT_TRUE(isOpen(first));
  EXPECT_EQ(b.get(), first);
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  OwnedFd c(std::move(b));
  EXPECT_EQ(c.get(), first);
  c.reset();
  EXPECT_FALSE(isOpen(first));
}

}  // namespace
}  // namespace ostrel
