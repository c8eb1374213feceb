// The platform layer: the services the module was designed against, under
// that platform's names.  On Windows they are the system's own (win/); on
// Linux they are implemented here, one header per family.  Module code
// includes this one.
#pragma once

#if defined(_WIN32)
#include "platform/win/pl_win.h"
#else

#include "platform/audio/pl_audio.h"
#include "platform/io/pl_file.h"
#include "platform/io/pl_find.h"
#include "platform/io/pl_gpsd.h"
#include "platform/io/pl_serial.h"
#include "platform/pl_types.h"
#include "platform/text/pl_wchar.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_message_queue.h"
#include "platform/thread/pl_thread.h"
#include "platform/window/pl_window.h"
#endif

#include "platform/pl_setting.h"

// Test support: the platform layer back to what a fresh load has (the real
// clock, the real system calls, no device open, empty thread
// queues), as ModuleStateReset does for the module.  No module thread may
// be running.
void PlReset();
