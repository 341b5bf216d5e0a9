// The process-wide log sink. Every working part of the service reports
// through LogMessage, from any thread; the service host installs the one
// callback that keeps the lines (the service log). Without a callback a
// message is dropped silently.
//
// SetLogCallback is not synchronised with LogMessage beyond an atomic swap of
// the pointer: the service installs its callback while it starts, before
// other threads report. The callback runs on the reporting thread.
#pragma once

#include "foundation/mstring.h"

using LogCallback = void (*)(const MString& message, bool error);

void SetLogCallback(LogCallback callback);
void LogMessage(MString message, bool error);
