/*
 * Holds the two language tables and looks texts up in whichever one g_uiTexts points to.
 * SelectUiLanguage asks the platform for the user's language and sets that pointer; GetUiText
 * reads it on each call, and ApplyCaptions goes through GetUiText for each control it finds. The
 * language therefore has to be chosen before captions are applied, as a later switch does not
 * change captions already set. Both kinds of table end with a zero entry that stops the loops.
 */
#include "text/ui_text.h"

#include "platform/ui_language.h"
#include "text/control_ids.h"

namespace {

// Texts the user sees, by text ID. Trailing spaces and "\r\n" belong to the
// texts; a few stay English in the Japanese table.
const UiTextEntry kJapaneseTexts[] = {
    {1, u"%s  ｱｯﾌﾟﾃﾞｰﾄ"},
    {2, u"終了"},
    {3, u"アップデートチェック"},
    {4, u"診断ソフトダウンロード:"},
    {5, u"本体シリアルNO"},
    {6, u"パスワード"},
    {7, u"アップデート案内"},
    {9, u"取扱説明書"},
    {39, u"IDとパスワードを確認してください。"},
    {40, u"サーバーに接続しています... \r\n"},
    {41, u"サーバーからの応答がありません。"},
    {42, u"再試行してください。"},
    {49, u"本体とカードが一致しません。"},
    {50, u"現在のソフトは最新です。"},
    {52, u"Downloading client udate... \r\n"},
    {53, u"Error downloading data"},
    {54, u"Memory Error"},
    {55, u"ダウンロード失敗 (1)"},
    {56, u"ダウンロード失敗 (2)"},
    {57, u"ダウンロード失敗 (3)"},
    {58, u"SDカードに書込みできません。 (%d)"},
    {59, u" - %d bytes OK\r\n"},
    {60, u"Update failed"},
    {62, u"アップデート完了"},
    {63, u"ダウンロードソフト: "},
    {65, u"取扱説明書ダウンロード..."},
    {66, u"File cannot be saved"},
    {70, u"ダウンロードしたファイルが更新リストと一致しません: %s"},
    {71, u"アップデートサーバーは現在ご利用いただけません。しばらくしてから再試行してください。"},
    {72, u"%s / %s（残り約 %s）"},
    {73, u"%s / %s"},
    {74, u"%d 秒"},
    {75, u"%d 分"},
    {76, u"%d 時間 %d 分"},
    {77, u"更新リストのファイル %s はSDカードに保存できません（%s）"},
    {78, u"SDカードのファイルシステムで使えない文字を含みます"},
    {79, u"名前がピリオドまたは空白で終わります"},
    {80, u"システムが予約している名前です"},
    {81, u"大文字と小文字の違いだけで同じ名前の項目があります"},
    {82, u"SDカードの空き容量が足りません: 必要 %s、空き %s"},
    {83, u" - 接続が切れました。再試行します\r\n"},
    {84, u"更新サーバーは署名付きのリリースを提供していません。このツールはメーカーが署名したリリースのみを受け付けます。SDカードは変更されていません"},
    {85, u"この機器向けにメーカーが署名したリリースが更新サーバーにまだありません。SDカードは変更されていません"},
    {86, u"更新を中止しました: %s の文書にメーカーの鍵による署名が足りません。SDカードは変更されていません"},
    {87, u"更新を中止しました: %s の文書の有効期限（%s）が切れています。SDカードは変更されていません"},
    {88, u"更新を中止しました: %s の文書（バージョン %d）は、このSDカードまたはPCが以前に受け付けたもの（バージョン %d）より古いものです。SDカードは変更されていません"},
    {89, u"更新を中止しました: サーバーが送った %s は、メーカーが現在のリリースとして署名したものではありません。SDカードは変更されていません"},
    {90, u"更新を中止しました: 署名付きのリリース文書が不正または不完全です（%s）。SDカードは変更されていません"},
    {91, u"更新を中止しました: サーバーの更新リストにある %s は、署名付きのリリースと大きさまたは内容が一致しません。SDカードは変更されていません"},
    {92, u"受信したファイル %s は署名付きのリリースと一致しません。SDカード上のファイルはそのまま残しました"},
    {0, u""},
};

// Holds the same IDs as the Japanese table, and has to: GetUiText never falls back to the other
// language, so an ID added to one table alone shows as empty text in the other. Placeholders are
// filled in order of appearance, so a translation must keep their kinds and sequence; text 88
// takes a text and two numbers in both tables.
const UiTextEntry kEnglishTexts[] = {
    {1, u"%s software update"},
    {2, u"Exit"},
    {3, u"Start update"},
    {4, u"Status"},
    {5, u"Serial number"},
    {6, u"Password"},
    {7, u"Receive update news"},
    {9, u"Download user manual"},
    {39, u"Need User ID and Password"},
    {40, u"Connecting to server.. \r\n"},
    {41, u"Cannot connect to server"},
    {42, u"Invalid Response from server"},
    {49, u"Incorrect serial number or password"},
    {50, u"Your software is up to date. No update is required at this time"},
    {52, u"Downloading client udate... \r\n"},
    {53, u"Error downloading data"},
    {54, u"Memory Error"},
    {55, u"Download cannot be completed (1)"},
    {56, u"Download cannot be completed (2)"},
    {57, u"Download cannot be completed (3)"},
    {58, u"Cannot create file (%d)"},
    {59, u" - %d bytes OK\r\n"},
    {60, u"Update failed"},
    {62, u"Update complete"},
    {63, u"Downloading file: "},
    {65, u"Downloading user manual..."},
    {66, u"File cannot be saved"},
    {70, u"The downloaded file does not match the update list: %s"},
    {71, u"The update server is not available at the moment, try again later"},
    {72, u"%s of %s, about %s left"},
    {73, u"%s of %s"},
    {74, u"%d s"},
    {75, u"%d min"},
    {76, u"%d h %d min"},
    {77, u"The card cannot hold the file %s of the update list (%s)"},
    {78, u"a character the card's file system refuses"},
    {79, u"a name that ends in a dot or a space"},
    {80, u"a name the system reserves for a device"},
    {81, u"another entry of the same name when case is ignored"},
    {82, u"The card does not have room for this update: %s needed, %s free"},
    {83, u" - the connection was lost; trying again\r\n"},
    {84, u"The update server does not offer signed releases. This tool takes only releases the maker has signed; nothing on the card was changed"},
    {85, u"The update server has no release for this device that the maker has signed yet; nothing on the card was changed"},
    {86, u"The update was refused: the %s document is not signed by enough of the maker's keys; nothing on the card was changed"},
    {87, u"The update was refused: the %s document expired on %s; nothing on the card was changed"},
    {88, u"The update was refused: the %s document (version %d) is older than one this card or PC accepted before (version %d); nothing on the card was changed"},
    {89, u"The update was refused: the server sent %s, which the maker has not signed as current; nothing on the card was changed"},
    {90, u"The update was refused: the signed release documents are malformed or incomplete (%s); nothing on the card was changed"},
    {91, u"The update was refused: the server's list holds %s, which the signed release does not hold with that size and content; nothing on the card was changed"},
    {92, u"The file %s that arrived differs from the signed release. The file on the card was kept"},
    {0, u""},
};

}  // namespace

// Starts on English, so that GetUiText works even before a language is chosen.
const UiTextEntry* g_uiTexts = kEnglishTexts;

// The texts go to the controls as they are, so one with a placeholder, such as the title's "%s",
// does not belong here.
const CaptionEntry MainWindowCaptions[] = {
    {kIdExit, kTextExit},
    {kIdStartUpdate, kTextStartUpdate},
    {kIdStatusHeading, kTextStatus},
    {kIdSerialHeading, kTextSerialNumber},
    {kIdPasswordHeading, kTextPassword},
    {kIdNotifyCheck, kTextReceiveNews},
    {kIdDownloadManual, kTextDownloadManual},
    {0, 0},
};

// Compares the whole language ID, not just its primary part: 1041 selects Japanese, 1033 and
// unknown values English. Pointers handed out earlier stay valid, since both tables are constant
// data that lives as long as the program.
void SelectUiLanguageFor(std::uint16_t languageId) {
  g_uiTexts = languageId == platform::kLangJapanese ? kJapaneseTexts : kEnglishTexts;
}

void SelectUiLanguage() { SelectUiLanguageFor(platform::UserDefaultUiLanguage()); }

// Searches from the start, as the IDs have gaps (8 and 10 to 38 are unused) and cannot serve as an
// index. An ID of 0, or one the table lacks, such as 8, ends at the last entry.
const char16_t* GetUiText(std::int32_t textId) {
  const UiTextEntry* entry = g_uiTexts;
  for (; entry->id != 0; ++entry) {
    if (entry->id == textId) return entry->text;
  }
  return entry->text;  // the end entry's empty text
}

void ApplyCaptions(platform::DialogControls& window, const CaptionEntry* table) {
  // The text ID ends the table, not the control ID, so a row with text ID 0 would hide the rows
  // after it.
  for (const CaptionEntry* entry = table; entry->textId != 0; ++entry) {
    // A window without one of the controls is no error; its row is skipped and the rest still get
    // their captions.
    if (window.HasControl(entry->controlId)) {
      window.SetControlText(entry->controlId, GetUiText(entry->textId));
    }
  }
}
