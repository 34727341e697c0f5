// The broker session's public face.

#include "session/session.h"

#include "session/broker_session.h"

namespace ostrel {

Session::Session(SessionSettings settings)
    : session_(std::make_unique<BrokerSession>(SessionConfig(std::move(settings)))) {}

// Defaulted here because the unique_ptr's deleter needs the complete BrokerSession, which
// session.h only declares; broker_session.h supplies it to this file.
Session::~Session() = default;

CompletionPtr Session::connect() {
  return session_->connect();
}

CompletionPtr Session::publish(std::string_view topic, std::uint8_t qos, bool retain,
                               std::string_view payload) {
  return session_->publish(topic, qos, retain, payload);
}

// Until the session follows the network, what the watcher tells changes nothing.
void Session::networkChanged(const NetworkEvent&) {}

void Session::stop() {
  session_->stop();
}

}  // namespace ostrel
