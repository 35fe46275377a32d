/*
 * Looks up the console's words by text id in one of two languages and fills values into them. Two
 * tables pair each id with its text; on the first lookup they are turned into arrays indexed by
 * id, which later lookups share and do not change. ConsoleText picks the array by language,
 * FillPlaceholders puts the arguments in, and ConsoleWords joins the two for a page, as plain text
 * or as HTML. Value goes the other way round: it starts from a word as stored, finds its id and
 * then takes the same lookup.
 */
#include "server/console/console_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "server/fleet/fleet_report.h"
#include "server/fleet/html_text.h"

namespace jov_server {

namespace {

using enum ConsoleTextId;

// One row of a language's table. Rows are found by id and not by their place, so a table can be in
// any order, and a row moved elsewhere still gives the same text.
struct ConsoleTextEntry {
  ConsoleTextId id;
  // Points at a string literal, which lasts as long as the program. That is why ConsoleText can
  // hand out views of it without copying.
  const char* text;
};

// The English texts are the console's words as they always were; the
// status page, which shares the release and signing parts, shows them too.
constexpr ConsoleTextEntry kEnglishTexts[] = {
    {kMenuFleet, "Fleet"},
    {kMenuDevices, "Devices"},
    {kMenuReleases, "Releases and rollouts"},
    {kMenuAudit, "Audit log"},
    {kWho, "{1} ({2})"},
    {kRoleOperator, "operator"},
    {kRoleViewer, "viewer"},
    {kActorCommandLine, "command line"},
    {kActorToken, "token"},
    {kSignOut, "Sign out"},
    {kLanguageSwitch, "Language"},
    {kSignIn, "Sign in"},
    {kName, "Name"},
    {kPassword, "Password"},
    {kWrongPassword, "Wrong name or password."},
    {kSignInFormOutdated, "The sign-in form was out of date; please sign in again."},
    {kTooManySignIns, "Too many failed sign-ins; wait a minute."},
    {kFleetSummary, "{1} accounts, {2} devices with a record, {3} logs received ({4} bytes); as of {5}"},
    {kFindBySerial, "Find a device by serial"},
    {kOpen, "Open"},
    {kPlotsOver, "Plots over the last {1} hours ({2}, {3}), one bar per {4} min."},
    {kLink24Hours, "24 h"},
    {kLink7Days, "7 days"},
    {kUpdateChecks, "Update checks"},
    {kUpdateChecksOverTime, "update checks over time"},
    {kSeriesUpdateChecks, "update checks"},
    {kUpdateOutcomesHeading, "Update outcomes (succeeded, failed, ended without a report)"},
    {kUpdateOutcomesOverTime, "update outcomes over time"},
    {kSeriesSucceeded, "succeeded"},
    {kSeriesFailed, "failed"},
    {kSeriesEnded, "ended"},
    {kDevicesByRelease, "Devices by release"},
    {kReleaseSentLast, "Release sent last"},
    {kDeviceCountHead, "Devices"},
    {kDevicesByOutcome, "Devices by outcome of their last update"},
    {kOutcome, "Outcome"},
    {kDevicesByGroup, "Devices by group"},
    {kGroup, "Group"},
    {kRolloutsByState, "Rollouts by state"},
    {kState, "State"},
    {kRolloutCountHead, "Rollouts"},
    {kSerialContains, "Serial contains"},
    {kSearch, "Search"},
    {kDeviceCount, "{1} devices"},
    {kDeviceCountPaged, "{1} devices, page {2} of {3}"},
    {kSerial, "Serial"},
    {kLastCheck, "Last check"},
    {kClient, "Client"},
    {kRelease, "Release"},
    {kWave, "Wave"},
    {kLogs, "Logs"},
    {kPrevious, "previous"},
    {kNext, "next"},
    {kDeviceTitle, "Device {1}"},
    {kReleaseItGets, "Release it gets"},
    {kNone, "none"},
    {kPinned, "Pinned"},
    {kPinnedTo, "to release {1}"},
    {kNo, "no"},
    {kRollout, "Rollout"},
    {kRolloutAndWave, "{1}, wave {2}"},
    {kFirstCheck, "First check"},
    {kLastUpdate, "Last update"},
    {kUpdateEndedAt, "ended {1}"},
    {kUpdateNotEnded, "not ended"},
    {kTags, "Tags"},
    {kTagName, "Name"},
    {kTagValue, "Value"},
    {kRemove, "Remove"},
    {kSetTags, "Set tags"},
    {kSave, "Save"},
    {kPinHeading, "Pin"},
    {kPinButton, "Pin"},
    {kUnpin, "Unpin"},
    {kUpdates, "Updates"},
    {kSent, "Sent"},
    {kFilesSent, "Files sent"},
    {kEnded, "Ended"},
    {kReason, "Reason"},
    {kConfirmed, "Confirmed"},
    {kAllLogsArchive, "All logs as one archive (.tar)"},
    {kLog, "Log"},
    {kBytes, "Bytes"},
    {kReceived, "Received"},
    {kNoSuchDeviceTitle, "No such device"},
    {kNoSuchDevice, "No account or record has the serial number {1}."},
    {kSerialsHoldingIt, "The serials that hold it"},
    {kNothingReleased, "Nothing released yet."},
    {kPause, "Pause"},
    {kResume, "Resume"},
    {kAbort, "Abort"},
    {kReleasesHeading, "Releases"},
    {kReleaseName, "Name"},
    {kFiles, "Files"},
    {kMade, "Made"},
    {kNotes, "Notes"},
    {kDocumentExpires, "Document expires"},
    {kSignatures, "Signatures"},
    {kNoDocumentYet, "no document yet"},
    {kSignaturesOf, "{1} of {2}"},
    {kRetiredRelease, "{1} (retired {2})"},
    {kGroupsHeading, "Groups"},
    {kPosition, "Position"},
    {kRule, "Rule"},
    {kLastPosition, "last"},
    {kEveryOtherDevice, "every other device"},
    {kEveryDevice, "every device"},
    {kRolloutsHeading, "Rollouts"},
    {kRolloutHeading, "Rollout {1}: {2}, {3}, {4}"},
    {kWaveDevices, "Devices"},
    {kWaiting, "Waiting"},
    {kWaveSent, "Sent"},
    {kWaveConfirmed, "Confirmed"},
    {kSucceeded, "Succeeded"},
    {kFailed, "Failed"},
    {kWaveNotOpen, "{1} (not open)"},
    {kStateRunning, "running"},
    {kStatePaused, "paused"},
    {kStateHalted, "halted"},
    {kStateAborted, "aborted"},
    {kStateDone, "done"},
    {kOutcomeSucceeded, "succeeded"},
    {kOutcomeFailed, "failed"},
    {kOutcomeConfirmed, "confirmed"},
    {kOutcomeEnded, "ended"},
    {kOutcomeSent, "sent"},
    {kSignedReleases, "Signed releases"},
    {kRootSummary, "Root version {1}, expires {2}; release signatures required: {3}."},
    {kFreshnessSummary, "Freshness document version {1}, made {2}, expires {3}."},
    {kNoFreshnessDocument, "No freshness document."},
    {kWithinADay, " (within a day)"},
    {kInDays, " (in {1} days)"},
    {kReleaseNumberNamed, "release {1} ({2})"},
    {kReleaseNumber, "release {1}"},
    {kRootExpired,
     "The newest root, root version {1}, expired at {2}: devices that check signatures take no update until the "
     "next root version is signed and added (root add)."},
    {kRootExpiresSoon,
     "The newest root, root version {1}, expires {2}{3}: write the next root version, sign it and add it (root add) "
     "before then."},
    {kCannotSignFreshness, "This instance cannot sign freshness documents: {1}."},
    {kNoFreshness,
     "There is no freshness document: devices that check signatures take no update until the instances sign one; "
     "check that the instances run and that their secrets file holds the freshness key the newest root names."},
    {kFreshnessExpired,
     "The freshness document (version {1}) expired at {2}: devices that check signatures take no update until the "
     "instances renew it; check that the instances run and that their secrets file holds the freshness key the "
     "newest root names."},
    {kFreshnessNotRenewed,
     "The freshness document (version {1}) is past half its life (made {2}, expires {3}): the instances are not "
     "renewing it; check that the instances run and that their secrets file holds the freshness key the newest root "
     "names."},
    {kReleaseUnderSigned,
     "In use, {1} has {2} of {3} release signatures: devices that check signatures cannot take it. Sign it (release "
     "document, then release signatures)."},
    {kReleaseDocumentExpired,
     "In use, the document of {1} expired at {2}: devices that check signatures refuse it. Make a new release of its "
     "files and sign it."},
    {kReleaseDocumentExpiresSoon,
     "In use, the document of {1} expires {2}{3}: make a new release of its files and sign it before then."},
    {kAuditIntro, "The latest changes first. {1}, {2}."},
    {kAllAsCsv, "All as CSV"},
    {kAsJson, "as JSON"},
    {kWhen, "When"},
    {kActor, "Who"},
    {kAction, "Action"},
    {kTarget, "On"},
    {kBefore, "Before"},
    {kAfter, "After"},
    {kOlder, "older"},
    {kNotFoundTitle, "Not found"},
    {kNoSuchPage, "The console has no such page."},
    {kChooseReleaseToPin, "choose a release to pin to"},
    {kRolloutPaused, "rollout {1} paused"},
    {kRolloutResumed, "rollout {1} running"},
    {kRolloutAborted, "rollout {1} aborted"},
    {kNoSuchRollout, "no rollout {1}"},
    {kRolloutNotNow, "rollout {1} cannot be {2} as it is now"},
    {kPinnedNotice, "{1} is pinned to release {2}"},
    {kUnpinnedNotice, "{1} follows its group again"},
    {kTagsSavedNotice, "tags of {1} saved"},
    {kNotChanged, "{1}"},
    {kSignInFirst, "sign in first at {1}"},
    {kNoCsrfToken, "the form has no valid CSRF token; open the page again"},
    {kNoSuchAction, "the console has no such action"},
    {kViewerCannotAct, "a viewer cannot change anything; ask an operator"},
    {kUnknownLanguage, "the console speaks English (en) and Japanese (ja) only"},
};

// Needs a row for each id the English table has: a missing one shows as empty text, with no
// fallback to English. Each text must use the same placeholder numbers as its English one, though
// their order may differ. Some arguments are texts themselves and must fit the sentence around
// them: kRootExpiresSoon sets {3} straight after {2}, so kWithinADay and kInDays bring their own
// brackets here, and a leading space as well in English. Literals on following lines join with
// nothing between them.
constexpr ConsoleTextEntry kJapaneseTexts[] = {
    {kMenuFleet, "フリート概要"},
    {kMenuDevices, "デバイス"},
    {kMenuReleases, "リリースとロールアウト"},
    {kMenuAudit, "監査ログ"},
    {kWho, "{1}（{2}）"},
    {kRoleOperator, "オペレーター"},
    {kRoleViewer, "閲覧者"},
    {kActorCommandLine, "コマンドライン"},
    {kActorToken, "APIトークン"},
    {kSignOut, "ログアウト"},
    {kLanguageSwitch, "表示言語"},
    {kSignIn, "ログイン"},
    {kName, "ユーザー名"},
    {kPassword, "パスワード"},
    {kWrongPassword, "ユーザー名またはパスワードが正しくありません。"},
    {kSignInFormOutdated, "ログイン画面の有効期限が切れました。お手数ですが、もう一度ログインしてください。"},
    {kTooManySignIns, "ログインの失敗が続いたため、一時的に受け付けを停止しています。1分ほどお待ちください。"},
    {kFleetSummary, "アカウント {1} 件、記録のあるデバイス {2} 台、受信したログ {3} 件（{4} バイト）。{5} 時点"},
    {kFindBySerial, "シリアル番号でデバイスを検索"},
    {kOpen, "開く"},
    {kPlotsOver, "過去 {1} 時間のグラフ（{2}、{3}）。1本のバーは {4} 分です。"},
    {kLink24Hours, "24時間"},
    {kLink7Days, "7日間"},
    {kUpdateChecks, "アップデート確認"},
    {kUpdateChecksOverTime, "アップデート確認の推移"},
    {kSeriesUpdateChecks, "アップデート確認"},
    {kUpdateOutcomesHeading, "アップデート結果（成功・失敗・報告なしで終了）"},
    {kUpdateOutcomesOverTime, "アップデート結果の推移"},
    {kSeriesSucceeded, "成功"},
    {kSeriesFailed, "失敗"},
    {kSeriesEnded, "報告なしで終了"},
    {kDevicesByRelease, "リリース別のデバイス数"},
    {kReleaseSentLast, "最後に送信したリリース"},
    {kDeviceCountHead, "デバイス数"},
    {kDevicesByOutcome, "最後のアップデートの結果別のデバイス数"},
    {kOutcome, "結果"},
    {kDevicesByGroup, "グループ別のデバイス数"},
    {kGroup, "グループ"},
    {kRolloutsByState, "状態別のロールアウト数"},
    {kState, "状態"},
    {kRolloutCountHead, "ロールアウト数"},
    {kSerialContains, "シリアル番号（部分一致）"},
    {kSearch, "検索"},
    {kDeviceCount, "デバイス {1} 台"},
    {kDeviceCountPaged, "デバイス {1} 台（{2} / {3} ページ）"},
    {kSerial, "シリアル番号"},
    {kLastCheck, "最終確認日時"},
    {kClient, "クライアント"},
    {kRelease, "リリース"},
    {kWave, "ウェーブ"},
    {kLogs, "ログ"},
    {kPrevious, "前へ"},
    {kNext, "次へ"},
    {kDeviceTitle, "デバイス {1}"},
    {kReleaseItGets, "配信されるリリース"},
    {kNone, "なし"},
    {kPinned, "固定"},
    {kPinnedTo, "リリース {1} に固定"},
    {kNo, "なし"},
    {kRollout, "ロールアウト"},
    {kRolloutAndWave, "{1}（ウェーブ {2}）"},
    {kFirstCheck, "初回確認日時"},
    {kLastUpdate, "最後のアップデート"},
    {kUpdateEndedAt, "{1} に終了"},
    {kUpdateNotEnded, "未終了"},
    {kTags, "タグ"},
    {kTagName, "名前"},
    {kTagValue, "値"},
    {kRemove, "削除"},
    {kSetTags, "タグを設定"},
    {kSave, "保存"},
    {kPinHeading, "リリースの固定"},
    {kPinButton, "固定する"},
    {kUnpin, "固定を解除"},
    {kUpdates, "アップデート履歴"},
    {kSent, "送信日時"},
    {kFilesSent, "送信ファイル数"},
    {kEnded, "終了日時"},
    {kReason, "理由"},
    {kConfirmed, "確認日時"},
    {kAllLogsArchive, "すべてのログを1つのアーカイブ（.tar）でダウンロード"},
    {kLog, "ログ"},
    {kBytes, "バイト数"},
    {kReceived, "受信日時"},
    {kNoSuchDeviceTitle, "デバイスが見つかりません"},
    {kNoSuchDevice, "シリアル番号 {1} のアカウントや記録はありません。"},
    {kSerialsHoldingIt, "この文字を含むシリアル番号を検索"},
    {kNothingReleased, "リリースはまだありません。"},
    {kPause, "一時停止"},
    {kResume, "再開"},
    {kAbort, "中止"},
    {kReleasesHeading, "リリース"},
    {kReleaseName, "名前"},
    {kFiles, "ファイル数"},
    {kMade, "作成日時"},
    {kNotes, "メモ"},
    {kDocumentExpires, "文書の有効期限"},
    {kSignatures, "署名"},
    {kNoDocumentYet, "文書はまだありません"},
    {kSignaturesOf, "{1} / {2}"},
    {kRetiredRelease, "{1}（{2} に廃止）"},
    {kGroupsHeading, "グループ"},
    {kPosition, "優先順位"},
    {kRule, "条件"},
    {kLastPosition, "最後"},
    {kEveryOtherDevice, "ほかのすべてのデバイス"},
    {kEveryDevice, "すべてのデバイス"},
    {kRolloutsHeading, "ロールアウト"},
    {kRolloutHeading, "ロールアウト {1}: {2}、{3}、{4}"},
    {kWaveDevices, "デバイス数"},
    {kWaiting, "待機中"},
    {kWaveSent, "送信済み"},
    {kWaveConfirmed, "確認済み"},
    {kSucceeded, "成功"},
    {kFailed, "失敗"},
    {kWaveNotOpen, "{1}（未開始）"},
    {kStateRunning, "実行中"},
    {kStatePaused, "一時停止中"},
    {kStateHalted, "自動停止"},
    {kStateAborted, "中止"},
    {kStateDone, "完了"},
    {kOutcomeSucceeded, "成功"},
    {kOutcomeFailed, "失敗"},
    {kOutcomeConfirmed, "確認済み"},
    {kOutcomeEnded, "報告なしで終了"},
    {kOutcomeSent, "送信済み"},
    {kSignedReleases, "署名付きリリース"},
    {kRootSummary, "ルート バージョン {1}、有効期限 {2}、必要なリリース署名数 {3}。"},
    {kFreshnessSummary, "鮮度文書 バージョン {1}、作成 {2}、有効期限 {3}。"},
    {kNoFreshnessDocument, "鮮度文書はありません。"},
    {kWithinADay, "（1日以内）"},
    {kInDays, "（あと {1} 日）"},
    {kReleaseNumberNamed, "リリース {1}（{2}）"},
    {kReleaseNumber, "リリース {1}"},
    {kRootExpired,
     "最新のルート（バージョン {1}）は {2} に有効期限が切れました。次のルート バージョンに署名して追加する（root add）"
     "まで、署名を確認するデバイスはアップデートを受け取れません。"},
    {kRootExpiresSoon,
     "最新のルート（バージョン {1}）の有効期限は {2}{3}です。それまでに次のルート バージョンを作成し、署名して"
     "追加してください（root add）。"},
    {kCannotSignFreshness, "このインスタンスは鮮度文書に署名できません: {1}。"},
    {kNoFreshness,
     "鮮度文書がありません。インスタンスが署名するまで、署名を確認するデバイスはアップデートを受け取れません。"
     "インスタンスが稼働していること、またシークレット ファイルに最新のルートが指定する鮮度鍵があることをご確認"
     "ください。"},
    {kFreshnessExpired,
     "鮮度文書（バージョン {1}）は {2} に有効期限が切れました。インスタンスが更新するまで、署名を確認するデバイスは"
     "アップデートを受け取れません。インスタンスが稼働していること、またシークレット ファイルに最新のルートが指定"
     "する鮮度鍵があることをご確認ください。"},
    {kFreshnessNotRenewed,
     "鮮度文書（バージョン {1}）は有効期間の半分を過ぎています（作成 {2}、有効期限 {3}）。インスタンスが更新して"
     "いません。インスタンスが稼働していること、またシークレット ファイルに最新のルートが指定する鮮度鍵があることを"
     "ご確認ください。"},
    {kReleaseUnderSigned,
     "使用中の{1}のリリース署名は {2} / {3} です。署名を確認するデバイスは受け取れません。署名してください"
     "（release document の後に release signatures）。"},
    {kReleaseDocumentExpired,
     "使用中の{1}の文書は {2} に有効期限が切れました。署名を確認するデバイスは受け付けません。同じファイルで新しい"
     "リリースを作成し、署名してください。"},
    {kReleaseDocumentExpiresSoon,
     "使用中の{1}の文書の有効期限は {2}{3}です。それまでに同じファイルで新しいリリースを作成し、署名してください。"},
    {kAuditIntro, "新しい変更から順に表示しています。{1}、{2}。"},
    {kAllAsCsv, "すべてCSVでダウンロード"},
    {kAsJson, "JSONでダウンロード"},
    {kWhen, "日時"},
    {kActor, "実行者"},
    {kAction, "操作"},
    {kTarget, "対象"},
    {kBefore, "変更前"},
    {kAfter, "変更後"},
    {kOlder, "さらに古い項目"},
    {kNotFoundTitle, "ページが見つかりません"},
    {kNoSuchPage, "コンソールにこのページはありません。"},
    {kChooseReleaseToPin, "固定するリリースを選択してください。"},
    {kRolloutPaused, "ロールアウト {1} を一時停止しました。"},
    {kRolloutResumed, "ロールアウト {1} を再開しました。"},
    {kRolloutAborted, "ロールアウト {1} を中止しました。"},
    {kNoSuchRollout, "ロールアウト {1} はありません。"},
    {kRolloutNotNow, "ロールアウト {1} は現在の状態では{2}できません。ページを開き直して状態をご確認ください。"},
    {kPinnedNotice, "{1} をリリース {2} に固定しました。"},
    {kUnpinnedNotice, "{1} の固定を解除しました。グループのリリースに戻ります。"},
    {kTagsSavedNotice, "{1} のタグを保存しました。"},
    {kNotChanged, "変更できませんでした: {1}"},
    {kSignInFirst, "先に {1} でログインしてください。"},
    {kNoCsrfToken, "フォームの確認用トークンが無効です。ページを開き直してください。"},
    {kNoSuchAction, "コンソールにこの操作はありません。"},
    {kViewerCannotAct, "閲覧者は変更できません。オペレーターに依頼してください。"},
    {kUnknownLanguage, "コンソールの表示言語は英語（en）と日本語（ja）のみです。"},
};

// kCount stands last in an enum that counts up from 0, so its value is the number of real ids. A
// new id must go before it; the arrays then grow by themselves.
constexpr std::size_t kTextCount = static_cast<std::size_t>(ConsoleTextId::kCount);

// Turns a table into an array in which the text of an id sits at the id's own number, so that a
// lookup is one index and not a search. N is deduced from the table passed, which lets both tables
// use this whatever their lengths.
template <std::size_t N>
std::array<const char*, kTextCount> Indexed(const ConsoleTextEntry (&table)[N]) {
  // The braces set each slot to null. An id without a row keeps that null, which ConsoleText tests
  // for.
  std::array<const char*, kTextCount> index{};
  // With two rows for one id, the later one wins without any sign of it. The index is not checked
  // here, so a row's id has to be a real one, below kCount.
  for (const ConsoleTextEntry& entry : table) index[static_cast<std::size_t>(entry.id)] = entry.text;
  return index;
}

// Links a word as the records hold it to the id of its translated text.
struct StoredValue {
  const char* stored;
  ConsoleTextId id;
};
// Words of several kinds share this one list: rollout states, update outcomes, roles and kinds of
// actor. A word can therefore have one translation whatever it describes; a new kind that reuses a
// word such as "failed" would get the outcome's text. Value compares whole strings, so the
// spelling must match exactly, down to the space in "command line".
constexpr StoredValue kStoredValues[] = {
    {"running", kStateRunning},       {"paused", kStatePaused},         {"halted", kStateHalted},
    {"aborted", kStateAborted},       {"done", kStateDone},             {"succeeded", kOutcomeSucceeded},
    {"failed", kOutcomeFailed},       {"confirmed", kOutcomeConfirmed}, {"ended", kOutcomeEnded},
    {"sent", kOutcomeSent},           {"operator", kRoleOperator},      {"viewer", kRoleViewer},
    {"command line", kActorCommandLine}, {"token", kActorToken},
};

}  // namespace

// Anything but Japanese gives "en", so a language added to the enum would pass for English until
// it gets a case here.
std::string_view LanguageCode(ConsoleLanguage language) { return language == ConsoleLanguage::kJapanese ? "ja" : "en"; }

// The view returned points at a literal or at "", so callers may keep it. It is the raw format:
// placeholders are still in it and nothing is escaped.
std::string_view ConsoleText(ConsoleLanguage language, ConsoleTextId id) {
  // Built on the first call and kept. C++ makes the initialisation of a local static safe when
  // several threads arrive at once, and afterwards the arrays are just read, so no lock is needed.
  static const auto english = Indexed(kEnglishTexts);
  static const auto japanese = Indexed(kJapaneseTexts);
  const auto at = static_cast<std::size_t>(id);
  // One test covers both ends: a negative id becomes a huge number when cast to the unsigned
  // size_t, so it is refused here along with kCount and anything above it.
  if (at >= kTextCount) return "";
  const char* text = (language == ConsoleLanguage::kJapanese ? japanese : english)[at];
  // A string_view must not be made from a null pointer, so an id without a row becomes empty text
  // here.
  return text ? text : "";
}

// Goes over the format once, copying bytes and swapping in arguments. What an argument brings in
// is not scanned again, so a serial or name that happens to contain "{2}" is shown as it is. For
// example, "{1} of {2}" with the arguments "2" and "3" gives "2 of 3".
std::string FillPlaceholders(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A placeholder is exactly three characters with one digit from 1 to 9: "{0}" and "{10}" are
    // copied as ordinary text, so a text can take nine arguments at most. The length test comes
    // before the reads at i + 1 and i + 2 and keeps them inside the format. Working byte by byte
    // does no harm to Japanese text, as UTF-8 uses no ASCII bytes inside a longer character.
    if (format[i] == '{' && i + 2 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' &&
        format[i + 2] == '}') {
      // Placeholders count from 1 and the vector from 0, so "{1}" takes arguments[0].
      const auto n = static_cast<std::size_t>(format[i + 1] - '1');
      if (n < arguments.size()) {
        out += arguments[n];
        // Skips two characters, and the loop's own step skips the third. With "{1}" at 0, i goes
        // to 2 here and to 3 for the next turn, just past the closing brace.
        i += 2;
        continue;
      }
    }
    // Also reached by a placeholder that has no argument: its brace is copied here, and the digit
    // and closing brace follow in the next two turns, which leaves it whole in the result.
    out.push_back(format[i]);
  }
  return out;
}

// Uses the same pattern as FillPlaceholders; a change to what counts as a placeholder must be made
// in both, or a comparison of languages would no longer match what gets filled.
std::vector<int> PlaceholdersOf(std::string_view text) {
  std::vector<int> found;
  // Adding 2 to i, instead of taking 2 from the size, keeps the test right for texts shorter than
  // two characters, where the unsigned subtraction would wrap round.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}') {
      // Keeps the number as written, from 1, unlike the index in FillPlaceholders. Repeats are
      // kept too, so a text that uses "{1}" twice differs from one that uses it once.
      found.push_back(text[i + 1] - '0');
    }
  }
  // Sorting removes the word order, which languages may differ in: "{2} / {1}" and "{1} of {2}"
  // both give 1, 2.
  std::sort(found.begin(), found.end());
  return found;
}

// The Japanese form stops at the minute, while the English one is whatever UtcTime writes.
std::string ReaderTime(ConsoleLanguage language, std::int64_t unixSeconds) {
  // Zero and negative times go to UtcTime in Japanese as well, so a missing time looks the same in
  // both languages instead of showing as a date around 1970.
  if (language == ConsoleLanguage::kEnglish || unixSeconds <= 0) return UtcTime(unixSeconds);
  const auto time = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would use a buffer shared between
  // threads.
  gmtime_r(&time, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026 and 12. Month and day
  // are not padded, hour and minute are. The result takes about 27 bytes in UTF-8, where each of
  // the three Japanese characters needs 3, well within the 64; snprintf would cut a longer one
  // short and still end it with a null.
  std::snprintf(text, sizeof text, "%d年%d月%d日 %02d:%02d UTC", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min);
  return text;
}

// Nothing is escaped, neither the format nor the arguments, so the result has to be escaped before
// it goes into a page.
std::string ConsoleWords::Text(ConsoleTextId id, const std::vector<std::string>& arguments) const {
  return FillPlaceholders(ConsoleText(language_, id), arguments);
}

// For texts whose arguments carry markup, such as the links in kPlotsOver. The caller must have
// escaped any plain value among the arguments, as they go in unchanged.
std::string ConsoleWords::Html(ConsoleTextId id, const std::vector<std::string>& htmlArguments) const {
  // The order matters: the format is escaped before the arguments go in, since escaping the filled
  // text would turn the arguments' tags into visible characters. The namespace is spelled out
  // because a bare Html would find this member function first and not the free function.
  return FillPlaceholders(jov_server::Html(ConsoleText(language_, id)), htmlArguments);
}

// The result is plain text, and a word not in the list comes back untouched, so it needs escaping
// like any other stored value.
std::string ConsoleWords::Value(const std::string& stored) const {
  // The stored words are already the English ones, and the English table repeats them letter for
  // letter. Because of this shortcut, changing one of those English texts would not change what
  // Value returns.
  if (language_ == ConsoleLanguage::kEnglish) return stored;
  for (const StoredValue& value : kStoredValues) {
    if (stored == value.stored) return std::string(ConsoleText(language_, value.id));
  }
  return stored;
}

}  // namespace jov_server
