// The platform layer: Linux implementations of the services the module was
// designed against, under that platform's names.  Each family has its own
// header; module code includes this one.
#pragma once

#include "pl_audio.h"
#include "pl_clock.h"
#include "pl_file.h"
#include "pl_find.h"
#include "pl_gpsd.h"
#include "pl_serial.h"
#include "pl_thread.h"
#include "pl_types.h"
#include "pl_wchar.h"
#include "pl_window.h"
