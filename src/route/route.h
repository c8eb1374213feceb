// Route parameters: the route record and the message parsers.
#pragma once

#include "cusdll.h"

// Allocates the record and its point array through routeAlloc; 1 if both exist.
int32_t RouteRecordSetup();
// Returns the array and the record through routeFree.
void RouteRecordRelease();
// Recognises the message form, parses it into the record and sets *result.
int32_t ParseRouteMessage(int32_t unused, char16_t *message, RouteParams **result);
