#pragma once
// The broker session: one MQTT 3.1.1 client session, kept alive and repaired by a thread of
// its own. This header is what the reporter uses of it; the session's own files share the
// rest through the internal headers beside it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ip_address.h"
#include "session/completion_handle.h"
#include "session/session_settings.h"

namespace ostrel {

// The MQTT client identifier of a host: one per host name, so that hosts that report to one
// broker each keep a session of their own (a broker drops the older session when a second
// client connects with the same identifier).
// The identifier for `hostName` (OSTREL_HOSTNAME as the environment holds it), a function of
// the name alone:
//   ""                        -> "ostrel-host-client"
//   name of letters, digits, '-' and '.' -> "ostrel-host-client-<name>"
//   any other name: every other byte is written as '_' and two lower-case hex digits
//     ("rack/node-3" -> "ostrel-host-client-rack_2fnode-3")
//   when that comes out longer than 64 bytes: its first 27 bytes (never cutting an escape),
//     then "_h" and the 16 hex digits of the name's 64-bit FNV-1a hash
// Identifiers are made of letters, digits, '-', '.' and '_' only. The escaped form of a name is
// unique to it ('_' always stands for an escape, and every '_' of an escape is followed by two
// hex digits), and the hashed form, which holds "_h", is never an escaped one; two long names
// share an identifier only if their 64-bit hashes collide.
std::string clientIdFor(std::string_view hostName);

// Clears the retained messages on `topics` from the broker with one connection made as the
// session's first one is, without a will and without "online": empty retained messages, then a
// DISCONNECT (session/clear_retained.h). The error is the first connection's, as connect()'s
// completion gives it, or the failure of a publication. A name lookup given up for is not
// waited for: for a process that exits next.
Error clearRetained(SessionSettings settings, const std::vector<std::string>& topics);

class BrokerSession;

// What the host's network did, as the daemon's address watcher saw it.
struct NetworkEvent {
  enum class Kind { kAddressRemoved, kAddressAdded, kLinkUp };
  Kind kind;
  Ip16 address{};  // kAddressRemoved and kAddressAdded: the address (IPv4 in the mapped form)
  int interfaceIndex = 0;
};

class Session {
 public:
  explicit Session(SessionSettings settings);
  // Stops the session's thread and waits for it, and for a name lookup still in flight (the
  // daemon never destroys its session).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Returns at once; the session is established on its own thread. A session whose thread
  // cannot be started fires the completion with that error.
  CompletionPtr connect();

  // Publishes `payload` (copied) on `topic`. Returns at once in every state but connected;
  // in connected, once the publication is written or has failed, within the hand-over limit.
  CompletionPtr publish(std::string_view topic, std::uint8_t qos, bool retain,
                        std::string_view payload);

  // Stops the session's thread and waits for it, but not for a name lookup that the session
  // gave up waiting for: for a process that exits next, which ends that lookup with it. The
  // session connects no more.
  void stop();

  // Tells the session of a change of the host's network; returns at once, from any thread.
  void networkChanged(const NetworkEvent& event);

 private:
  std::unique_ptr<BrokerSession> session_;
};

}  // namespace ostrel
