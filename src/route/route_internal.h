// Route subsystem internals: the parsers of the four message forms and the
// operations they share.  Tests and benchmarks call these directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "route/route.h"

// The narrow form is parsed in a buffer of this size on the stack; the copy
// of the message is cut at one byte less.
const size_t kRouteNarrowBufferSize = 1024;
// Each code text of the wide form goes into a buffer of this many bytes.
const int32_t kRouteCodeCapacity = 12;

// Who calls whom: route_dispatch.cpp calls the parsers (route_tnc.cpp,
// route_location.cpp); the parsers call the record (route_record.cpp) and
// the shared readers (route_fields.cpp); those two call no other route file.

// The record, or null while the subsystem is absent.
RouteParams *RouteRecord();
// Forgets the record without calling the host (a test's host memory is its
// own); the next RouteRecordSetup starts from nothing.
void RouteStateReset();

// A degree (below 1000) or degree-minute (dddmm.mmmm) number to map units
// of 1/3,600,000 degree.  A value that has no 32-bit result, NaN or an
// infinity gives 0, which every form that uses it refuses as a coordinate.
int32_t ConvertDegreeValue(double value);
// Hands the point to the host's routeAdjustPoint and takes x, y and extent
// back from the record it answered in.
void AdjustRoutePoint(int32_t adjustMode, RoutePoint *point);
// Kind of the first point of a location message: 2 gives D, all else L.
int32_t KindForPointSet(int32_t code);

// Wide TNC form.  Writes terminators into the text (after field 1, field 2
// and each used field 3 and 4); they stay there.
int32_t ParseTncWideMessage(int32_t unused, char16_t *text);
// First stage of the wide form: finds the fields, converts the code texts
// into the three buffers of `capacity` bytes, stores the option and the name
// position.  1 if the text has the form.
int32_t SplitTncWideMessage(char16_t *text, int32_t capacity, char *code1, char *code3, char *code4,
                            const char16_t **name, int32_t *routeOption);
// Narrow TNC form: converts the text into a 1024-byte buffer and parses that.
int32_t ParseTncNarrowMessage(int32_t unused, const char16_t *text);
// Parses a zero-terminated 8-bit text held in a writable buffer of
// kRouteNarrowBufferSize bytes; writes terminators into it.
int32_t ParseTncNarrowText(int32_t unused, char *text);
// TNC list form; leaves the text as it was.
int32_t ParseTncListMessage(int32_t unused, const char16_t *text);
// Location form: 0 on failure, else coordType + 1.
int32_t ParseLocationFields(int32_t unused, const char16_t *text);
// Location form with the adjustment of degree points: 0 on failure; 1 for
// coordType 0 and 2; otherwise coordType + 1.
int32_t ParseLocationMessage(int32_t unused, const char16_t *text);

// Shared readers (route_fields.cpp, like the three operations above).
// wcstol clamped to 32 bits, so every build reads the same value.
int32_t RouteReadInt32(const char16_t *text, const char16_t **end, int base);
// Copies `length` units of src into a point's name with a terminator; a
// longer text is cut to 127 units (never inside a surrogate pair).
void RouteCopyName(char16_t *name, const char16_t *src, size_t length);
// Clears a point (coordinates, extent, kind and name).
void RouteClearPoint(RoutePoint *point);
