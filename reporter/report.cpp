/*
 * Chooses an address, publishes it and passes the outcome to the log and the status; both entry
 * points end in publish.
 */
#include "reporter/report.h"

#include <utility>

#include "platform/log.h"

namespace ostrel {

Report::Report(Session& session, std::string topic, std::string_view label, Choice choose,
               SessionStatus* status)
    : session_(session),
      topic_(std::move(topic)),
      label_(label),
      choose_(std::move(choose)),
      status_(status) {}

void Report::report() {
  publish(choose_());
}

bool Report::reportIfChanged() {
  const auto chosen = choose_();
  // published_ starts empty, so before any successful publication a usable address counts as
  // changed.
  if (!chosen || *chosen == published_) return false;
  publish(chosen);
  return true;
}

void Report::publish(const Result<std::string>& chosen) {
  logLine("Publishing " + label_);
  std::string outcome;
  if (!chosen) {
    outcome = "Error getting " + label_ + " address: " + chosen.error().text();
  } else {
    auto completion = session_.publish(topic_, 0, true, *chosen);
    // Blocks the calling thread until the publication completes; its error is read only then.
    completion->wait();
    if (const Error failure = completion->error(); failure.failed()) {
      outcome = "Error publishing " + label_ + " address: " + failure.text();
    } else {
      outcome = "Published " + label_ + " address: " + *chosen;
      // Set on success alone, so after a failed publication reportIfChanged still sees a
      // difference and tries again.
      published_ = *chosen;
    }
  }
  logLine(outcome + "\n");
  if (status_ != nullptr) status_->reported(outcome);
}

}  // namespace ostrel
