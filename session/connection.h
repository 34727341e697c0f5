#pragma once
// One established connection to the broker and its three threads: the reader, the writer
// (which is also the output side that takes publications from callers) and the keep-alive
// watcher. All three share the socket; a failure of any of them is a loss report.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/tcp.h"
#include "session/handover.h"
#include "session/keepalive.h"
#include "session/session.h"

namespace ostrel {

class Connection {
 public:
  using LossReport = std::function<void(Connection&, Error)>;

  Connection(SocketPtr socket, const SessionSettings& settings, Handover& handover,
             KeepAliveTimes& times, LossReport onLoss);
  // Joins whatever threads still run; by then stop() must have been called.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The keep-alive watcher starts first, before the state becomes connected; the output side,
  // the reader and the writer start once it is.
  void startWatcher();
  void startReaderAndWriter();

  // Raises the stop signal (the watcher ends, the output side takes nothing more) and closes
  // the socket (the reader ends, the writer finishes what it holds). Safe from any thread.
  void stop();
  // Waits until every thread of the connection has ended. Never called by one of them.
  void join();

 private:
  void readLoop();
  void writeLoop();
  void watchLoop();
  bool stopped() const { return stopped_.load(); }

  SocketPtr socket_;
  const SessionSettings& settings_;
  Handover& handover_;
  KeepAliveTimes& times_;
  LossReport onLoss_;

  std::atomic<bool> stopped_{false};
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;

  std::thread reader_;
  std::thread writer_;
  std::thread watcher_;
};

}  // namespace ostrel
