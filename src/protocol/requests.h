// The update server's requests, as the tool sends them and the server
// answers them: every path below the server's base, and the names of the
// parameters in their form-encoded bodies.
#pragma once

inline constexpr const char* kPathUpdateCheck = "/script/update.php";  // serial, pwd, notify, batch, clientversion
inline constexpr const char* kPathGetFile = "/script/get.php";         // f: list index, -1 ends the update
inline constexpr const char* kPathLogSetDir = "/script/logsetdir.php"; // dir: folder below the log folder
inline constexpr const char* kPathLogUpload = "/script/logupload.php"; // multipart: "file" and "name"
inline constexpr const char* kPathManual = "/script/manual.php";       // serial, pwd

// Where the server hands out the newer tool and the manual (its own
// addresses, announced in the replies below).
inline constexpr const char* kPathClientFiles = "/files/client/";
inline constexpr const char* kPathManualFiles = "/files/manual/";
