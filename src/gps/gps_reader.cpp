// Placeholder until the GPS reader lands.
#include "gps/gps.h"

void StartGpsReader() {}
void StopGpsReader() {}
