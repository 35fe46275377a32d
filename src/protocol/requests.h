// The update server's requests, as the tool sends them and the server
// answers them: every path below the server's base, and the names of the
// parameters in their form-encoded bodies.
#pragma once

inline constexpr const char* kPathUpdateCheck = "/script/update.php";  // serial, pwd, notify, batch, clientversion
inline constexpr const char* kPathGetFile = "/script/get.php";         // f: list index, -1 ends the update
inline constexpr const char* kPathLogSetDir = "/script/logsetdir.php"; // dir: folder below the log folder
inline constexpr const char* kPathLogUpload = "/script/logupload.php"; // multipart: "file" and "name"
inline constexpr const char* kPathManual = "/script/manual.php";       // serial, pwd
// With the update check's session cookie: the maker's signed documents of
// the session's release (every root, the current freshness document, the
// release's document), one after another. Asked for only by a tool built
// with the maker's root keys; an older server answers 404.
inline constexpr const char* kPathSignedRelease = "/script/signed.php";  // signed=1

// The end request ("f=-1") tells the update's outcome in header fields,
// which a server that does not know them ignores.
inline constexpr const char* kHeaderUpdateOutcome = "X-Update-Outcome";  // kOutcomeOk or kOutcomeFailed
inline constexpr const char* kHeaderUpdateFailure = "X-Update-Failure";  // "text=<id>; entry=<index>", failed only
inline constexpr const char* kOutcomeOk = "ok";          // every entry current or written, the card flushed
inline constexpr const char* kOutcomeFailed = "failed";  // the user was told "Update failed"
// In kHeaderUpdateFailure: text is the id of the message that said why it
// stopped (the "Update failed" text's own when none did); entry is the list
// index being handled then, -1 when no entry was (log walk, room, flush).

// Where the server hands out the newer tool and the manual (its own
// addresses, announced in the replies below).
inline constexpr const char* kPathClientFiles = "/files/client/";
inline constexpr const char* kPathManualFiles = "/files/manual/";
