// The message catalogue: every text the user sees, in Japanese and English,
// by text ID, and the caption table of the main window.
#pragma once

#include <cstdint>

#include "platform/dialog_controls.h"

struct UiTextEntry {
  std::int32_t id;       // text ID; 0 ends a table
  const char16_t* text;  // constant, NUL-terminated
};

struct CaptionEntry {
  std::int32_t controlId;
  std::int32_t textId;  // 0 ends a table
};

// Text IDs used by the program.
enum TextId : std::int32_t {
  kTextTitle = 1,  // "%s software update"
  kTextExit = 2,
  kTextStartUpdate = 3,
  kTextStatus = 4,
  kTextSerialNumber = 5,
  kTextPassword = 6,
  kTextReceiveNews = 7,
  kTextDownloadManual = 9,
  kTextNeedLogin = 39,
  kTextConnecting = 40,
  kTextCannotConnect = 41,
  kTextInvalidResponse = 42,
  kTextLoginRefused = 49,
  kTextUpToDate = 50,
  kTextDownloadingClient = 52,
  kTextErrorDownloading = 53,
  kTextMemoryError = 54,
  kTextDownloadFailed1 = 55,
  kTextDownloadFailed2 = 56,
  kTextDownloadFailed3 = 57,
  kTextCannotCreateFile = 58,  // "%d"
  kTextBytesOk = 59,           // "%d"
  kTextUpdateFailed = 60,
  kTextUpdateComplete = 62,
  kTextDownloadingFile = 63,
  kTextDownloadingManual = 65,
  kTextCannotSave = 66,
  kTextDownloadMismatch = 70,  // "%s": the entry's path
  kTextServerUnavailable = 71,
  kTextBytesOfTimeLeft = 72,  // "%s" received, "%s" to download, "%s" time left
  kTextBytesOf = 73,          // the same without a time left
  kTextSeconds = 74,          // "%d"
  kTextMinutes = 75,          // "%d"
  kTextHoursMinutes = 76,     // "%d" hours, "%d" minutes
  kTextCardCannotHold = 77,   // "%s" the entry's path, "%s" why (78 to 81)
  kTextNameRefusedCharacter = 78,
  kTextNameTrailingDotOrSpace = 79,
  kTextNameReserved = 80,
  kTextNameCollides = 81,
  kTextNoRoomOnCard = 82,     // "%s" needed, "%s" free
  kTextRetrying = 83,         // ends a download's status line when the link dropped
  // Refusals of a tool that checks the maker's signatures; nothing on the
  // card has changed when one is shown.
  kTextSignedReleaseNotOffered = 84,
  kTextReleaseNotSigned = 85,
  kTextSignaturesRefused = 86,         // "%s" the document
  kTextDocumentExpired = 87,           // "%s" the document, "%s" its expiry
  kTextDocumentRolledBack = 88,        // "%s" the document, "%d" its version, "%d" the version accepted before
  kTextReleaseNotCurrent = 89,         // "%s" the release
  kTextSignedDocumentsMalformed = 90,  // "%s" what is wrong
  kTextListEntryNotSigned = 91,        // "%s" the entry's path
  kTextDownloadNotSigned = 92,         // "%s" the entry's path
};

// The table in use; chosen once at start-up, before any other thread runs.
extern const UiTextEntry* g_uiTexts;

extern const CaptionEntry MainWindowCaptions[];

// Chooses the table from the user's interface language: Japanese for 1041,
// English for every other value.
void SelectUiLanguage();
void SelectUiLanguageFor(std::uint16_t languageId);

// The text of `textId` in the chosen language, or the empty text when the
// catalogue lacks it. Never null; owned by the catalogue.
const char16_t* GetUiText(std::int32_t textId);

// Sets the caption of every control of `table` that the window has.
void ApplyCaptions(platform::DialogControls& window, const CaptionEntry* table);
