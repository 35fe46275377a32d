// The server's requests: the update check, the file downloads and the end
// of an update, the log folder announcements and uploads, the manual query,
// and the downloads of the newer client and of the manual.
#pragma once

#include <httplib.h>

#include "server/update_server.h"

namespace jov_server {

inline constexpr const char* kPathUpdateCheck = "/script/update.php";
inline constexpr const char* kPathGetFile = "/script/get.php";
inline constexpr const char* kPathLogSetDir = "/script/logsetdir.php";
inline constexpr const char* kPathLogUpload = "/script/logupload.php";
inline constexpr const char* kPathManual = "/script/manual.php";
inline constexpr const char* kPathClientFiles = "/files/client/";
inline constexpr const char* kPathManualFiles = "/files/manual/";

// Room for the multipart form around an uploaded log.
inline constexpr std::size_t kMaxFormBody = 8 * 1024;

void InstallHandlers(httplib::Server& http, ServerContext& context);

}  // namespace jov_server
