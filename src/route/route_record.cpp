// Placeholder until the route parsers land: no record is ever set up.
#include "route/route.h"

int32_t RouteRecordSetup() { return 0; }
void RouteRecordRelease() {}
int32_t ParseRouteMessage(int32_t, char16_t *, RouteParams **) { return 0; }
