// The whole module's state back to what the library has when it is loaded,
// for test fixtures.
#pragma once

// Resets every subsystem's state record (GPS, route, prompt, notifications, speech) and clears the
// module's HostConfig copy.  Only while no module thread runs: the GPS
// reader and the end timer are stopped first (CusDLL_ShutDownGPSThread,
// CusDLL_ExitNavi or StopEndTimer).  Host memory the route record came from
// is the caller's to account for; the module does not hand it back here.
void ModuleStateReset();
