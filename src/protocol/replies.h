// What the tool relies on in the server's replies: the first byte of the
// update check's reply, the two bytes before a downloaded file, and the
// prefixes of the two announcements of an address.
#pragma once

#include <string_view>

// The update check: 'L' the update list (protocol/list_record.h), 'I' the
// login was refused, 'C' a newer tool is announced. Anything else is
// invalid.
inline constexpr char kReplyList = 'L';
inline constexpr char kReplyLoginRefused = 'I';
inline constexpr char kReplyClientUpdate = 'C';

// get.php: "BF" and then the file's bytes.
inline constexpr std::string_view kFileReplyPrefix = "BF";

// The newer tool's address, only over plain HTTP: "Client Update: http://…".
inline constexpr std::string_view kClientAnnouncementPrefix = "Client Update: ";
// manual.php: "PDF AT: http://…".
inline constexpr std::string_view kManualReplyPrefix = "PDF AT: ";
inline constexpr std::string_view kPlainHttpScheme = "http://";

// An HTTP status of 5xx on the update check or the manual query: the
// service (or its proxy) cannot answer now, whatever the body says. The
// user is told to try again later, never that the login was wrong.
inline constexpr bool IsServerUnavailable(long httpStatus) { return httpStatus >= 500 && httpStatus <= 599; }
