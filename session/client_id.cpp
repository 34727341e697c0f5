#include "session/client_id.h"

#include <cstdint>

#include "session/session.h"

namespace ostrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Room for the escaped name before the hash: 64 - "ostrel-host-client-" - "_h" - 16 digits.
constexpr std::size_t kHashedNameRoom = kMaxClientIdLength - kClientIdPrefix.size() - 1 - 2 - 16;

bool standsForItself(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

// Appends the 16 lower-case hex digits of the FNV-1a hash of `text` to `id`.
void appendHash(std::string& id, std::string_view text) {
  const std::uint64_t hash = fnv1a(text);
  for (int shift = 60; shift >= 0; shift -= 4) id += kHexDigits[(hash >> shift) & 0x0f];
}

}  // namespace

std::string clientIdFor(std::string_view hostName) {
  std::string id(kClientIdPrefix);
  if (hostName.empty()) return id;
  id += '-';
  // Where the escaped name may be cut for the hashed form: after the last whole escape that
  // still fits the room.
  std::size_t cut = id.size();
  for (char c : hostName) {
    if (standsForItself(c)) {
      id += c;
    } else {
      const auto byte = static_cast<std::uint8_t>(c);
      id += '_';
      id += kHexDigits[byte >> 4];
      id += kHexDigits[byte & 0x0f];
    }
    if (id.size() <= kClientIdPrefix.size() + 1 + kHashedNameRoom) cut = id.size();
    if (id.size() > kMaxClientIdLength) break;
  }
  if (id.size() <= kMaxClientIdLength) return id;
  id.resize(cut);
  id += "_h";
  appendHash(id, hostName);
  return id;
}

std::string level31ClientId(std::string_view clientId) {
  if (clientId.size() <= kMaxLevel31ClientIdLength) return std::string(clientId);
  std::string id(kLevel31ClientIdPrefix);
  appendHash(id, clientId);
  return id;
}

}  // namespace ostrel
