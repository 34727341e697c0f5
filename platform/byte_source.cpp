/*
 * Serves exact-length reads from a span of memory by advancing an offset; a read longer than the
 * remainder consumes nothing.
 */
#include "platform/byte_source.h"

#include <algorithm>
#include <string>

namespace ostrel {

Error MemorySource::readExact(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return Error(std::string(kEndOfStream), ErrorKind::kEndOfStream);
  const auto from = bytes_.subspan(offset_, out.size());
  std::copy(from.begin(), from.end(), out.begin());
  offset_ += out.size();
  return {};
}

}  // namespace ostrel
