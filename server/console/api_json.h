// The API's answers as JSON: the same views the console's pages show.
#pragma once

#include <string>

#include "server/console/console_pages.h"
#include "server/fleet/fleet_actions.h"

namespace jov_server {

std::string FleetJsonOf(const OverviewView& view);
std::string DevicePageJson(std::uint64_t offset, const DevicePage& page);
std::string DeviceJsonOf(const DeviceView& view);
std::string ReleasesJson(const ReleasesView& view);
// {"ok": true|false, "message": "..."}
std::string ActionJson(const ActionResult& result);

}  // namespace jov_server
