/*
 * Holds the log callback in an atomic pointer, which LogMessage reads on every call.
 */
#include "runtime/log_sink.h"

#include <atomic>

namespace {
std::atomic<LogCallback> installed_callback{nullptr};
}  // namespace

void SetLogCallback(LogCallback callback) { installed_callback.store(callback, std::memory_order_release); }

void LogMessage(MString message, bool error) {
  // This acquire pairs with SetLogCallback's release, so whatever was set up before installing is
  // visible here.
  if (LogCallback callback = installed_callback.load(std::memory_order_acquire)) callback(message, error);
}
