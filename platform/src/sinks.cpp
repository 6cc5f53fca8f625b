// Where the journal and the debug output go. Calls from several threads are
// serialised, so a sink sees one whole line or text at a time and needs no
// lock of its own. A sink may itself journal or trace (same thread) and may
// replace the sinks; the one running stays alive until it returns.
#include <cstdio>

#include "platform_internal.h"

namespace host::detail {
namespace {

using Sink = std::function<void(const std::string&)>;

struct SinkState {
  std::mutex lock;                // guards the pointers below
  std::recursive_mutex emitLock;  // one emission at a time
  std::shared_ptr<const Sink> journal;
  std::shared_ptr<const Sink> trace;
  bool traceToStderr = false;
};

SinkState& Sinks() {
  static SinkState* state = new SinkState;  // drivers may still journal while the process exits
  return *state;
}

std::shared_ptr<const Sink> MakeSink(Sink sink) {
  if (!sink) return nullptr;
  return std::make_shared<const Sink>(std::move(sink));
}

}  // namespace

void EmitTrace(const std::string& utf8) {
  SinkState& sinks = Sinks();
  std::shared_ptr<const Sink> sink;
  bool toStderr;
  {
    std::lock_guard guard(sinks.lock);
    sink = sinks.trace;
    toStderr = sinks.traceToStderr;
  }
  std::lock_guard emit(sinks.emitLock);
  if (sink) (*sink)(utf8);
  if (toStderr) {
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
  }
}

void ResetSinks() {
  SinkState& sinks = Sinks();
  std::shared_ptr<const Sink> oldJournal, oldTrace;  // destroyed outside the lock
  std::lock_guard guard(sinks.lock);
  oldJournal.swap(sinks.journal);
  oldTrace.swap(sinks.trace);
  sinks.traceToStderr = false;
}

}  // namespace host::detail

namespace host {

void SetJournalSink(std::function<void(const std::string& line)> sink) {
  auto& sinks = detail::Sinks();
  auto fresh = detail::MakeSink(std::move(sink));
  std::lock_guard guard(sinks.lock);
  sinks.journal.swap(fresh);
}

void SetTraceSink(std::function<void(const std::string& utf8)> sink) {
  auto& sinks = detail::Sinks();
  auto fresh = detail::MakeSink(std::move(sink));
  std::lock_guard guard(sinks.lock);
  sinks.trace.swap(fresh);
}

void SetTraceToStderr(bool on) {
  auto& sinks = detail::Sinks();
  std::lock_guard guard(sinks.lock);
  sinks.traceToStderr = on;
}

void Journal(const std::string& line) {
  auto& sinks = detail::Sinks();
  std::shared_ptr<const detail::Sink> sink;
  {
    std::lock_guard guard(sinks.lock);
    sink = sinks.journal;
  }
  if (!sink) return;
  std::lock_guard emit(sinks.emitLock);
  (*sink)(line);
}

}  // namespace host
