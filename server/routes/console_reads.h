// What the console's pages and the API's answers read, shared by both:
// the fleet at a glance, one device with its placement, updates and logs,
// the releases with their rollouts, and a device's logs as files.
#pragma once

#include <optional>
#include <string>

#include "server/console/console_pages.h"
#include "server/fleet/audit_report.h"
#include "server/http/http_message.h"
#include "server/routes/route_context.h"

namespace jov_server {

// Plots over the last `hours`.
std::optional<OverviewView> ReadOverview(ServerContext& context, std::int64_t hours);
// None with `unavailable` false when no account or record has the serial.
std::optional<DeviceView> ReadDevice(ServerContext& context, const std::string& serial, bool& unavailable);
// The signed releases at a glance, read at most every few seconds; null
// when the database fails.
std::shared_ptr<const SigningStatus> ReadSigningStatus(ServerContext& context);
// With the latest `rolloutsShown` rollouts and their waves, and how each
// release is signed.
std::optional<ReleasesView> ReadReleases(ServerContext& context, std::size_t rolloutsShown);

// One stored log of a device, as it was received; 404 unless the index
// holds it.
HttpReply LogFileReply(ServerContext& context, const std::string& serial, const std::string& path,
                       const std::string& note);
// Every stored log of a device as a tar archive, streamed (a HEAD request
// gets the head only, and nothing is archived); 503 while as many stream
// as may at once.
HttpReply LogArchiveReply(ServerContext& context, const std::string& serial, const HttpRequest& request,
                          const std::string& note);
// The whole audit log as CSV or JSON, streamed a page at a time; 503 while
// as many exports stream as may at once.
HttpReply AuditExportReply(ServerContext& context, AuditFormat format, const HttpRequest& request,
                           const std::string& note);

}  // namespace jov_server
