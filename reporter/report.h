#pragma once
// One kind of report: an address chosen afresh each time, published retained at QoS 0 on its
// topic, between two log lines:
//
//   Publishing <label>
//   Published <label> address: <address>
//     or Error publishing <label> address: <cause>
//     or Error getting <label> address: <cause>      (nothing published)
//
// The IPv4 report's label is "IP"; its outcome (the second line) goes to the unit's status.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "reporter/session_status.h"
#include "session/session.h"

namespace ostrel {

class Report {
 public:
  // The address a report names now, or why there is none.
  using Choice = std::function<Result<std::string>()>;

  // `session` and `status` (none: the outcome goes to the log alone) must outlive the report.
  Report(Session& session, std::string topic, std::string_view label, Choice choose,
         SessionStatus* status);

  // A report whatever the address: the first, a tick's, a reconnection's.
  void report();
  // A report when the address chosen now is usable and differs from the one last published;
  // true when one was made. No usable address waits for the next report.
  bool reportIfChanged();

 private:
  void publish(const Result<std::string>& chosen);

  Session& session_;
  const std::string topic_;
  const std::string label_;
  const Choice choose_;
  SessionStatus* const status_;
  std::string published_;  // the address of the last report that went out
};

}  // namespace ostrel
