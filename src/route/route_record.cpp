// The route record.  The record and its point array come from the host's
// routeAlloc once, at set-up; parsing allocates nothing.
#include <cstring>

#include "config/host_config.h"
#include "route/route_internal.h"

namespace {

RouteParams *routeRecord = nullptr;

const size_t kPointArrayBytes = CUSDLL_ROUTE_MAX_POINTS * sizeof(RoutePoint);

} // namespace

RouteParams *RouteRecord() { return routeRecord; }

void RouteResetForTests() { routeRecord = nullptr; }

int32_t RouteRecordSetup()
{
    routeRecord = nullptr;
    if (hostConfig.routeConvertPoint == nullptr || hostConfig.routeAlloc == nullptr ||
        hostConfig.routeFree == nullptr || hostConfig.routeReserved == nullptr ||
        hostConfig.routeAdjustPoint == nullptr || hostConfig.routeDecodeCoord == nullptr)
        return 0;
    // 12 bytes on 32-bit targets; the record holds an address, so it is
    // wider where addresses are.
    routeRecord = static_cast<RouteParams *>(hostConfig.routeAlloc(sizeof(RouteParams)));
    if (routeRecord == nullptr)
        return 0;
    routeRecord->pointCount = 0;
    routeRecord->routeOption = 0;
    routeRecord->points = nullptr;
    routeRecord->points = static_cast<RoutePoint *>(hostConfig.routeAlloc(kPointArrayBytes));
    if (routeRecord->points == nullptr)
        return 0;
    memset(routeRecord->points, 0, kPointArrayBytes);
    return 1;
}

void RouteRecordRelease()
{
    if (routeRecord == nullptr)
        return;
    if (routeRecord->points != nullptr) {
        hostConfig.routeFree(routeRecord->points);
        routeRecord->points = nullptr;
    }
    hostConfig.routeFree(routeRecord);
    routeRecord = nullptr;
}
