/*
 * Drives the main window's logic without a real window. The fixture attaches in-memory controls
 * and a message queue to the dialog; tests call its handlers directly and then compare the control
 * log, the stored values and the dialog's fields. Where a job runs, its messages wait in the queue
 * until the test pumps them, so the test thread plays the window thread. Progress travels through
 * global counters that outlive a fixture, so the cases set the ones they depend on. The start-up
 * test goes through the application object instead, with a host that records flags.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/application.h"
#include "app/main_window.h"
#include "job/progress.h"
#include "fake_controls.h"
#include "pumped_window.h"
#include "support/temp_card.h"
#include "text/ui_text.h"

namespace {

// The dialog is given pointers to controls and window. Declared last, it is destroyed first, while
// both still exist.
struct Fixture {
  testing_support::TempCard card;
  FakeControls controls;
  PumpedWindow window;
  CV310VoVoDlg dialog;
  Fixture() { dialog.Attach(&controls, &window); }
};

TEST(MainWindowTest, InitialisesInOrder) {
  Fixture f;
  f.dialog.OnInitDialog();
  const std::vector<std::string> expected = {
      // the fields into the controls
      "text 1001 ", "text 1002 ", "text 1003 ", "check 1006 0", "text 1009 ",
      "icons", "focus 1000", "title JOV-R software update",
      // captions in table order
      "text 1 Exit", "text 1000 Start update", "text 1030 Status", "text 1031 Serial number",
      "text 1032 Password", "text 1006 Receive update news", "text 1010 Download user manual",
      // the check box checked, everything exchanged again
      "text 1001 ", "text 1002 ", "text 1003 ", "check 1006 1", "text 1009 "};
  // The whole log is compared, so an additional, missing or reordered call fails the test too.
  EXPECT_EQ(f.controls.log, expected);
  EXPECT_EQ(f.dialog.m_notify, 1);
  EXPECT_NE(f.dialog.m_exePath[0], u'\0');  // the running executable's path
}

TEST(MainWindowTest, StoredLoginFillsTheFields) {
  Fixture f;
  // The login must be on the card before OnInitDialog, which fills the fields from it.
  f.card.Write("pass.ini", "serial=123456789\r\npass=secret\r\n");
  f.dialog.OnInitDialog();
  EXPECT_EQ(f.controls.texts[1002], u"123456789");
  EXPECT_EQ(f.controls.texts[1003], u"secret");
}

TEST(MainWindowTest, ProgressLabelAndBar) {
  struct Case {
    std::int32_t done, total;
    std::u16string label;
    int maximum;
  };
  // The label shows the full total, but the bar's maximum keeps its low 16 bits: 70000 - 65536 =
  // 4464. A zero total and a negative count pass through unchanged.
  const Case cases[] = {{3, 10, u"3/10", 10}, {0, 70000, u"0/70000", 4464}, {0, 0, u"0/0", 0}, {-1, 5, u"-1/5", 5}};
  for (const auto& c : cases) {
    Fixture f;
    g_progressDone = c.done;
    g_progressTotal = c.total;
    g_statusText = u"line one\r\nline two\r\n";
    // Set as if a report were outstanding; the handler has to clear it.
    g_progressPending = 1;
    f.dialog.OnJobProgress(0, 0);
    EXPECT_EQ(g_progressPending, 0);
    EXPECT_EQ(f.dialog.m_progressLabel, c.label);
    EXPECT_EQ(f.controls.texts[1009], c.label);
    EXPECT_EQ(f.controls.texts[1001], u"line one\r\nline two\r\n");
    EXPECT_EQ(f.controls.rangeMin, 1);
    EXPECT_EQ(f.controls.rangeMax, c.maximum);
    EXPECT_EQ(f.controls.pos, c.done);
    // The caret has to move after the new text is set, or it would stand at the end of the old
    // one.
    EXPECT_EQ(f.controls.log.back(), "caret 1001");
  }
}

// While an update downloads, the bar moves with the bytes (entries done
// plus the share of the one in flight) and a line shows the bytes; the
// label still counts entries. Without bytes to show, all is as above.
TEST(MainWindowTest, DownloadsMoveTheBarByTheirBytes) {
  struct Case {
    std::int64_t received, toDownload;
    std::int32_t share;
    int maximum, position;
    std::u16string info;
  };
  // With bytes to download the bar runs to 10000 and the share counts in thousandths of an entry:
  // (2 + 500/1000) / 4 * 10000 = 6250. With no share it is 2 / 4 * 10000 = 5000. With zero bytes
  // to download the bar falls back to entries, 2 of 4, and the line is empty.
  const Case cases[] = {
      {30 << 20, 100 << 20, 500, 10000, 6250, u"30.0 MiB of 100 MiB"},
      {0, 100 << 20, 0, 10000, 5000, u"0 bytes of 100 MiB"},
      {0, 0, 0, 4, 2, u""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // This control is not among kIds, so it is registered here to make HasControl report it.
    f.controls.extraIds[kIdTransferInfo] = 0;
    g_progressDone = 2;
    g_progressTotal = 4;
    g_bytesReceived = c.received;
    g_bytesToDownload = c.toDownload;
    g_inFlightShare = c.share;
    f.dialog.OnJobProgress(0, 0);
    EXPECT_EQ(f.controls.texts[1009], u"2/4");
    EXPECT_EQ(f.controls.rangeMax, c.maximum);
    EXPECT_EQ(f.controls.pos, c.position);
    EXPECT_EQ(f.controls.texts[kIdTransferInfo], c.info);
  }
  // The byte counters are global; left as they are, they would change the bar in tests that run
  // later in this process.
  ResetByteProgress(0);
}

TEST(MainWindowTest, JobDisablesAndEnablesInOrder) {
  Fixture f;
  f.dialog.OnInitDialog();
  // Drops the lines written during initialisation, so that the checks below see what the job did.
  f.controls.log.clear();
  f.controls.texts[1001] = u"typed by the user";
  // OnInitDialog had checked the box. Changing the map directly stands for the user's click and
  // adds nothing to the log.
  f.controls.checks[1006] = 0;  // unchecked before the job
  f.dialog.OnCommand(1000);     // no login: the job says so and ends
  EXPECT_EQ(f.controls.LogFrom("disable"),
            (std::vector<std::string>{"disable 1000", "disable 1002", "disable 1003", "disable 1006", "disable 1",
                                      "disable 1010"}));
  // The controls are enabled again while the queued messages are delivered, so the disabled state
  // is checked before this call and the enabled state after it.
  const auto delivered = f.window.PumpUntil(f.dialog, WM_JOB_DONE);
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(f.window.boxes.size(), 1u);
  EXPECT_EQ(f.window.boxes[0].first, u"Need User ID and Password");
  EXPECT_EQ(f.controls.LogFrom("enable"), (std::vector<std::string>{"enable 1000", "enable 1002", "enable 1003",
                                                                    "enable 1006", "enable 1", "enable 1010"}));
  EXPECT_EQ(f.dialog.m_notify, 0);  // stays unchecked for the next job
  EXPECT_FALSE(f.controls.ended);
}

TEST(MainWindowTest, BatchJobClosesTheWindowAfterItsEnd) {
  Fixture f;
  // Both flags must be set before OnInitDialog, which reads them to start the job.
  f.dialog.m_autoStart = true;
  f.dialog.m_batch = true;
  f.dialog.OnInitDialog();  // starts the job itself
  const auto delivered = f.window.PumpUntil(f.dialog, WM_CLIENT_RESTART);
  // Guards the index below: with fewer than two messages, size() - 2 would wrap around to a huge
  // value.
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_EQ(delivered[delivered.size() - 2].message, WM_JOB_DONE);
  EXPECT_EQ(delivered.back().message, WM_CLIENT_RESTART);
  EXPECT_EQ(delivered.back().wParam, 0u);
  EXPECT_TRUE(f.controls.ended);
  EXPECT_EQ(f.controls.endResult, 0);
  EXPECT_EQ(f.window.boxes.size(), 1u);  // text 39, dismissed before the close
}

// Escape ends the dialog without copying the controls into the fields, so m_serial stays empty
// although the control holds "typed". Exit copies first and then ends.
TEST(MainWindowTest, ExitExchangesEscapeDoesNot) {
  Fixture f;
  f.dialog.OnInitDialog();
  f.controls.texts[1002] = u"typed";
  f.dialog.OnCommand(IDCANCEL);
  EXPECT_EQ(f.controls.endResult, IDCANCEL);
  EXPECT_EQ(f.dialog.m_serial, u"");
  f.dialog.OnCommand(IDOK);
  EXPECT_EQ(f.controls.endResult, IDOK);
  EXPECT_EQ(f.dialog.m_serial, u"typed");
}

// Start-up: a host that records the flags instead of running the window.
class RecordingHost : public platform::DialogHost {
 public:
  int RunModal(platform::DialogProcedure& procedure) override {
    // The cast is unchecked, so this host fits just an application that runs a CV310VoVoDlg. The
    // flags are copied because the dialog may be gone once InitInstance returns.
    auto& dialog = static_cast<CV310VoVoDlg&>(procedure);
    flags = {dialog.m_finishSelfUpdate, dialog.m_autoStart, dialog.m_batch};
    return 0;
  }
  std::vector<bool> flags;
};

TEST(MainWindowTest, CommandLineSetsTheStartFlags) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<bool> flags;  // finish self-update, auto start, batch
  };
  // A switch is one optional "-" or "/" followed by exactly the small letter b or e. "//b" fails
  // because a single leading mark is dropped, and "/bb" because a letter is left over. Both
  // switches set auto start; e adds finishing the self-update and b adds batch mode. Other
  // arguments are ignored and repeats change nothing.
  const Case cases[] = {
      {{}, {false, false, false}},
      {{"/b"}, {false, true, true}},
      {{"-b"}, {false, true, true}},
      {{"b"}, {false, true, true}},
      {{"/B"}, {false, false, false}},
      {{"/batch"}, {false, false, false}},
      {{"/bb"}, {false, false, false}},
      {{"//b"}, {false, false, false}},
      {{"/e"}, {true, true, false}},
      {{"/e", "/b"}, {true, true, true}},
      {{"-b", "b"}, {false, true, true}},
      {{"x", "/e", "file.txt"}, {true, true, false}},
  };
  for (const auto& c : cases) {
    CV310VoVoApp app;
    RecordingHost host;
    app.InitInstance(c.arguments, host);
    EXPECT_EQ(host.flags, c.flags) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    // HasStartSwitch has to agree with the auto start flag for the same arguments.
    EXPECT_EQ(HasStartSwitch(c.arguments), c.flags[1]);
  }
}

}  // namespace
