#pragma once
// Something packets are read from: a socket, or bytes in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace ostrel {

// The cause of a read that found the stream ended before the bytes it needed.
inline constexpr std::string_view kEndOfStream = "end of stream";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely or fails; a stream that ends early fails with the kind
  // ErrorKind::kEndOfStream and a text containing kEndOfStream.
  virtual Error readExact(std::span<std::uint8_t> out) = 0;
};

// Reads from bytes in memory; past their end every read fails with kEndOfStream.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Error readExact(std::span<std::uint8_t> out) override;
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace ostrel
