// GPS feed: the reader thread and its source.
#pragma once

// Starts the reader thread (stopping a running one first).
void StartGpsReader();
// Stops the reader thread, cooperatively or plainly by the device variant.
void StopGpsReader();
