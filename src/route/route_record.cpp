// The route record.  The record and its point array come from the host's
// routeAlloc once, at set-up; parsing allocates nothing.
#include <cstring>

#include "config/host_config.h"
#include "route/route_internal.h"

namespace {

// The subsystem's state: the record from the host's memory, or null while
// the subsystem is absent.
struct RouteState {
    RouteParams *record;
};
RouteState routeState = {nullptr};

const size_t kPointArrayBytes = CUSDLL_ROUTE_MAX_POINTS * sizeof(RoutePoint);

} // namespace

RouteParams *RouteRecord() { return routeState.record; }

void RouteStateReset() { routeState = RouteState{nullptr}; }

int32_t RouteRecordSetup()
{
    routeState.record = nullptr;
    if (hostConfig.routeConvertPoint == nullptr || hostConfig.routeAlloc == nullptr ||
        hostConfig.routeFree == nullptr || hostConfig.routeReserved == nullptr ||
        hostConfig.routeAdjustPoint == nullptr || hostConfig.routeDecodeCoord == nullptr)
        return 0;
    // 12 bytes on 32-bit targets; the record holds an address, so it is
    // wider where addresses are.
    routeState.record = static_cast<RouteParams *>(hostConfig.routeAlloc(sizeof(RouteParams)));
    if (routeState.record == nullptr)
        return 0;
    routeState.record->pointCount = 0;
    routeState.record->routeOption = 0;
    routeState.record->points = nullptr;
    routeState.record->points = static_cast<RoutePoint *>(hostConfig.routeAlloc(kPointArrayBytes));
    if (routeState.record->points == nullptr)
        return 0;
    memset(routeState.record->points, 0, kPointArrayBytes);
    return 1;
}

void RouteRecordRelease()
{
    if (routeState.record == nullptr)
        return;
    if (routeState.record->points != nullptr) {
        hostConfig.routeFree(routeState.record->points);
        routeState.record->points = nullptr;
    }
    hostConfig.routeFree(routeState.record);
    routeState.record = nullptr;
}
