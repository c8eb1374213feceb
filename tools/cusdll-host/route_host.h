// The reference host's route entries: code texts are geohashes.
#pragma once

#include <cstdint>

#include "cusdll.h"

int32_t HostRouteDecodeCoord(int32_t code, const char *text, int32_t *x, int32_t *y);
int32_t HostRouteConvertPoint(const char *text, int32_t *x, int32_t *y);
int32_t HostRouteAdjustPoint(int32_t adjustMode, PointAdjustRecord *record, const HostConfig *config);
void *HostRouteAlloc(uint32_t size);
void HostRouteFree(void *address);
void HostRouteReserved(void);
