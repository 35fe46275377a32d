// The console's catalogue: every text its pages show, by text id, in
// English and in Japanese. Texts with values take numbered placeholders
// ({1}, {2}, ...), so each language puts them where its word order wants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov_server {

enum class ConsoleLanguage { kEnglish, kJapanese };

// The code of `language` as <html lang>, the cookie and the switch use it.
std::string_view LanguageCode(ConsoleLanguage language);

enum class ConsoleTextId : std::int32_t {
  // The frame of every page.
  kMenuFleet,
  kMenuDevices,
  kMenuReleases,
  kMenuAudit,
  kWho,  // {1} name, {2} role
  kRoleOperator,
  kRoleViewer,
  kActorCommandLine,  // who changed something, as the audit log names them
  kActorToken,
  kSignOut,
  kLanguageSwitch,  // the switch's label for screen readers
  // Sign-in.
  kSignIn,
  kName,
  kPassword,
  kWrongPassword,
  kSignInFormOutdated,
  kTooManySignIns,
  // The fleet at a glance.
  kFleetSummary,  // {1} accounts, {2} devices, {3} logs, {4} bytes, {5} when
  kFindBySerial,
  kOpen,
  kPlotsOver,  // {1} hours, {2} link to 24 h, {3} link to 7 days, {4} minutes per bar
  kLink24Hours,
  kLink7Days,
  kUpdateChecks,
  kUpdateChecksOverTime,
  kSeriesUpdateChecks,
  kUpdateOutcomesHeading,
  kUpdateOutcomesOverTime,
  kSeriesSucceeded,
  kSeriesFailed,
  kSeriesEnded,
  kDevicesByRelease,
  kReleaseSentLast,
  kDeviceCountHead,
  kDevicesByOutcome,
  kOutcome,
  kDevicesByGroup,
  kGroup,
  kRolloutsByState,
  kState,
  kRolloutCountHead,
  // The devices.
  kSerialContains,
  kSearch,
  kDeviceCount,       // {1}
  kDeviceCountPaged,  // {1} devices, page {2} of {3}
  kSerial,
  kLastCheck,
  kClient,
  kRelease,
  kWave,
  kLogs,
  kPrevious,
  kNext,
  // One device.
  kDeviceTitle,  // {1} serial
  kReleaseItGets,
  kNone,
  kPinned,
  kPinnedTo,  // {1} release
  kNo,
  kRollout,
  kRolloutAndWave,  // {1} rollout, {2} wave
  kFirstCheck,
  kLastUpdate,
  kUpdateEndedAt,  // {1} when
  kUpdateNotEnded,
  kTags,
  kTagName,
  kTagValue,
  kRemove,
  kSetTags,
  kSave,
  kPinHeading,
  kPinButton,
  kUnpin,
  kUpdates,
  kSent,
  kFilesSent,
  kEnded,
  kReason,
  kConfirmed,
  kAllLogsArchive,
  kLog,
  kBytes,
  kReceived,
  kNoSuchDeviceTitle,
  kNoSuchDevice,  // {1} serial
  kSerialsHoldingIt,
  // Releases and rollouts.
  kNothingReleased,
  kPause,
  kResume,
  kAbort,
  kReleasesHeading,
  kReleaseName,
  kFiles,
  kMade,
  kNotes,
  kDocumentExpires,
  kSignatures,
  kNoDocumentYet,
  kSignaturesOf,  // {1} of {2}
  kRetiredRelease,  // {1} name, {2} when
  kGroupsHeading,
  kPosition,
  kRule,
  kLastPosition,
  kEveryOtherDevice,
  kEveryDevice,
  kRolloutsHeading,
  kRolloutHeading,  // {1} number, {2} group, {3} from -> to, {4} state
  kWaveDevices,
  kWaiting,
  kWaveSent,
  kWaveConfirmed,
  kSucceeded,
  kFailed,
  kWaveNotOpen,  // {1} wave
  // Rollout states and update outcomes as the pages show them.
  kStateRunning,
  kStatePaused,
  kStateHalted,
  kStateAborted,
  kStateDone,
  kOutcomeSucceeded,
  kOutcomeFailed,
  kOutcomeConfirmed,
  kOutcomeEnded,
  kOutcomeSent,
  // Signed releases.
  kSignedReleases,
  kRootSummary,       // {1} version, {2} expiry, {3} signatures required
  kFreshnessSummary,  // {1} version, {2} made, {3} expiry
  kNoFreshnessDocument,
  kWithinADay,
  kInDays,               // {1} days
  kReleaseNumberNamed,   // {1} number, {2} name
  kReleaseNumber,        // {1} number
  kRootExpired,          // {1} version, {2} when
  kRootExpiresSoon,      // {1} version, {2} when, {3} how soon
  kCannotSignFreshness,  // {1} why
  kNoFreshness,
  kFreshnessExpired,     // {1} version, {2} when
  kFreshnessNotRenewed,  // {1} version, {2} made, {3} expiry
  kReleaseUnderSigned,   // {1} release, {2} signatures, {3} required
  kReleaseDocumentExpired,      // {1} release, {2} when
  kReleaseDocumentExpiresSoon,  // {1} release, {2} when, {3} how soon
  // The audit log.
  kAuditIntro,  // {1} CSV link, {2} JSON link
  kAllAsCsv,
  kAsJson,
  kWhen,
  kActor,
  kAction,
  kTarget,
  kBefore,
  kAfter,
  kOlder,
  // Notices and refusals.
  kNotFoundTitle,
  kNoSuchPage,
  kChooseReleaseToPin,
  kRolloutPaused,    // {1}
  kRolloutResumed,   // {1}
  kRolloutAborted,   // {1}
  kNoSuchRollout,    // {1}
  kRolloutNotNow,    // {1} rollout, {2} the action
  kPinnedNotice,     // {1} serial, {2} release
  kUnpinnedNotice,   // {1} serial
  kTagsSavedNotice,  // {1} serial
  kNotChanged,       // {1} why (the service's own words)
  kSignInFirst,      // {1} where
  kNoCsrfToken,
  kNoSuchAction,
  kViewerCannotAct,
  kUnknownLanguage,
  kCount
};

// The text of `id` in `language`; "" when the catalogue lacks it.
std::string_view ConsoleText(ConsoleLanguage language, ConsoleTextId id);

// `format` with each {N} replaced by arguments[N-1] as given (a {N}
// without an argument stays).
std::string FillPlaceholders(std::string_view format, const std::vector<std::string>& arguments);

// The placeholders a text uses, sorted, for checking the languages agree.
std::vector<int> PlaceholdersOf(std::string_view text);

// A time as the reader writes it, in UTC: "2026-12-18 05:39:07Z" in
// English, "2026年12月18日 05:39 UTC" in Japanese; "-" for none.
std::string ReaderTime(ConsoleLanguage language, std::int64_t unixSeconds);

// What the pages need to speak one language: its texts as text or as
// HTML (the format escaped, the arguments given as HTML), and its times.
class ConsoleWords {
 public:
  explicit ConsoleWords(ConsoleLanguage language = ConsoleLanguage::kEnglish) : language_(language) {}
  ConsoleLanguage Language() const { return language_; }
  std::string Text(ConsoleTextId id, const std::vector<std::string>& arguments = {}) const;
  std::string Html(ConsoleTextId id, const std::vector<std::string>& htmlArguments = {}) const;
  std::string Time(std::int64_t unixSeconds) const { return ReaderTime(language_, unixSeconds); }
  // A rollout's state, an update's outcome, an operator's role or who
  // acted as
  // stored, in the reader's words; one the catalogue does not know as
  // stored.
  std::string Value(const std::string& stored) const;

 private:
  ConsoleLanguage language_;
};

}  // namespace jov_server
