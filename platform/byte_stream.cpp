/*
 * Implements what the kinds of stream share: failure texts, an atomic deadline and the turn that
 * admits one writer at a time. Taking a turn sets writing_ under turnMutex_, and the turn's
 * destructor clears it and wakes a waiter. writeAll and tryWriteAll differ in how they get the
 * turn, then pass it to the derived write.
 */
#include "platform/byte_stream.h"

namespace ostrel {

Error ByteStream::failure(std::string_view op, std::string_view cause, ErrorKind kind) const {
  std::string text(op);
  text.append(" tcp ")
      .append(localAddress())
      .append("->")
      .append(remoteAddress())
      .append(": ")
      .append(cause);
  return Error(std::move(text), kind);
}

std::optional<Clock::time_point> ByteStream::deadline() const {
  const Clock::rep ticks = deadline_.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void ByteStream::setDeadline(Clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
}

void ByteStream::clearDeadline() {
  deadline_.store(0);
}

ByteStream::WriteTurn::~WriteTurn() {
  // An empty or moved-from turn must not free one that another writer holds.
  if (stream_ == nullptr) return;
  {
    std::lock_guard lock(stream_->turnMutex_);
    stream_->writing_ = false;
  }
  stream_->turnFree_.notify_one();
}

ByteStream::WriteTurn ByteStream::awaitWriteTurn(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(turnMutex_);
  const auto free = [this] { return !writing_; };
  if (!deadline) {
    turnFree_.wait(lock, free);
  } else if (!turnFree_.wait_until(lock, *deadline, free)) {
    return WriteTurn();
  }
  writing_ = true;
  return WriteTurn(this);
}

ByteStream::WriteTurn ByteStream::tryWriteTurn() {
  std::lock_guard lock(turnMutex_);
  if (writing_) return WriteTurn();
  writing_ = true;
  return WriteTurn(this);
}

Error ByteStream::writeAll(std::span<const std::uint8_t> bytes,
                           std::optional<Clock::time_point> limit) {
  // `limit` bounds the write alone, not this wait.
  auto turn = awaitWriteTurn(std::nullopt);
  return write(turn, bytes, limit);
}

Error ByteStream::tryWriteAll(std::span<const std::uint8_t> bytes, Clock::time_point limit) {
  auto turn = tryWriteTurn();
  // A closed stream reports kClosed even while another writer holds the turn.
  if (!turn) return closed() ? closedFailure("write") : failure("write", kBusy, ErrorKind::kOther);
  return write(turn, bytes, limit);
}

}  // namespace ostrel
