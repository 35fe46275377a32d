// The Qt main window in-process, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_seams.h"
#include "app/main_window.h"
#include "net/server_requests.h"
#include "platform/shell.h"
#include "hosts/window_qt.h"
#include "support/list_bytes.h"
#include "support/temp_card.h"
#include "support/test_server.h"
#include "text/ui_text.h"
#include "text/utf.h"

using testing_support::TestServer;

namespace {

// Runs the event loop until `condition` holds or `seconds` pass.
template <typename Condition>
bool WaitFor(Condition condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running any events.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Work that other threads hand to the GUI thread gets done here; a plain sleep would leave
    // those threads waiting.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Looks for a visible box, since a closed one can still exist as a widget. Returns null when none
// is open. Widgets may only be touched from the GUI thread, so call it from there.
QMessageBox* OpenMessageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// A message box runs its own event loop inside exec, so it is looked at
// and answered from a timer that fires inside that loop.
struct SeenBox {
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
  // Tells a recorded box from the initial state; the tests wait on it.
  bool seen = false;
};

// Polls every 20 ms for an open message box, records it in `seen` and presses OK. It answers one
// box only: later ones stay open, so a test that expects two needs another answerer. Create it
// before the box can appear, on the thread that runs the event loop.
class BoxAnswerer {
 public:
  // `beforeAnswer` runs while the box is open, before OK is pressed.
  explicit BoxAnswerer(std::function<void()> beforeAnswer = {}) : beforeAnswer_(std::move(beforeAnswer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QMessageBox* box = OpenMessageBox();
      if (box == nullptr || seen.seen) return;
      // Recorded before the callback runs, because the callback may run the event loop itself, as
      // QTest::qWait does. The timer then fires again inside it, and the check on seen.seen stops
      // a second answer.
      seen = {box->text(), box->windowTitle(), box->icon(), box->parentWidget(), true};
      if (beforeAnswer_) beforeAnswer_();
      // Ends the box's own event loop, so whoever waits for the answer goes on from here.
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start(20);
  }
  SeenBox seen;

 private:
  std::function<void()> beforeAnswer_;
  // The timeout handler holds `this`; the timer goes with the object, so no tick can arrive
  // afterwards.
  QTimer timer_;
};

QFileDialog* OpenSaveDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    // The object name tells the tool's save dialog from any other file dialog.
    if (dialog != nullptr && dialog->isVisible() && dialog->objectName() == "saveDialog") return dialog;
  }
  return nullptr;
}

// What the save dialog showed when it came up.
struct SeenSaveDialog {
  QString fileName;
  QStringList filters;
  QString defaultSuffix;
  bool saveMode = false;
  bool confirmsOverwrite = false;
};

// Copies the dialog's state, so it must be called before the test changes anything in it. The name
// field is found by the object name it has in Qt's own dialog; if it is missing, the file name
// reads as empty. The values follow the field order of SeenSaveDialog.
SeenSaveDialog Look(QFileDialog* dialog) {
  auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  return {nameEdit != nullptr ? nameEdit->text() : QString(), dialog->nameFilters(), dialog->defaultSuffix(),
          dialog->acceptMode() == QFileDialog::AcceptSave, !dialog->testOption(QFileDialog::DontConfirmOverwrite)};
}

// Types `name` into the dialog's file name field and presses Save, from
// the event loop, so that a confirmation it raises gets its own loop.
void TypeAndSave(QFileDialog* dialog, const QString& name) {
  if (auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) nameEdit->setText(name);
  // accept is a protected slot of QFileDialog, so it is called by name through the meta-object.
  // Queued, it runs after the calling timer handler has returned.
  QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

// Holds what the tests share: one QApplication for the whole process, a fresh card for each test,
// and the UI language, which is global and therefore reset after each test.
class WindowQtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the QApplication is made, which picks its platform at construction.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for as long as it lives, so they are static.
    static int argc = 1;
    static char name[] = "window_qt_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt must not be torn down by the exit handlers.
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
  // 1033 is English, the language whose texts the other tests compare with.
  void TearDown() override { SelectUiLanguageFor(1033); }

  template <typename T>
  T* Control(platform::QtMainWindow& window, int id) {
    // Gives null when the control is of another type than T, so a wrong type in a test crashes on
    // use unless it is checked first.
    return qobject_cast<T*>(window.Control(id));
  }

  testing_support::TempCard card;
};

TEST_F(WindowQtTest, TitleAndCaptionsInBothLanguages) {
  struct Case {
    std::uint16_t language;
    QString title, start, exit, manual;
  };
  const Case cases[] = {
      {1033, "JOV-R software update", "Start update", "Exit", "Download user manual"},
      {1041, QString::fromUtf8("JOV-R  ｱｯﾌﾟﾃﾞｰﾄ"), QString::fromUtf8("アップデートチェック"),
       QString::fromUtf8("終了"), QString::fromUtf8("取扱説明書")},
  };
  for (const auto& c : cases) {
    // The language is set before the dialog and the window are built, so that their captions come
    // out in it.
    SelectUiLanguageFor(c.language);
    CV310VoVoDlg dialog;
    platform::QtMainWindow window(dialog);
    // The order used throughout: the window is built on the dialog, the dialog is then given the
    // window both as its controls and as its window handle, and only then may OnInitDialog fill
    // the controls.
    dialog.Attach(&window, &window);
    dialog.OnInitDialog();
    EXPECT_EQ(window.windowTitle(), c.title);
    EXPECT_EQ(Control<QPushButton>(window, 1000)->text(), c.start);
    EXPECT_EQ(Control<QPushButton>(window, 1)->text(), c.exit);
    EXPECT_EQ(Control<QPushButton>(window, 1010)->text(), c.manual);
    EXPECT_TRUE(Control<QCheckBox>(window, 1006)->isChecked());
    EXPECT_EQ(Control<QLineEdit>(window, 1003)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Control<QPushButton>(window, 1000)->isDefault());
  }
}

// The server holds back its reply, which keeps the job running for as long as the test needs to
// look at the controls. "I-" is the reply that leads to the message about a wrong serial number or
// password.
TEST_F(WindowQtTest, EnterStartsAnUpdateAndTheInputsWaitForItsEnd) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  server.On("/script/update.php", [&](const testing_support::RecordedRequest&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Waits on the server's thread. The predicate covers both a spurious wakeup and a release that
    // was set before the wait began.
    released.wait(lock, [&] { return release; });
    response.set_content("I-", "text/plain");
  });

  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();
  Control<QLineEdit>(window, 1002)->setText("123456789");
  Control<QLineEdit>(window, 1003)->setText("pw");
  Control<QLineEdit>(window, 1003)->setFocus();
  // Return is pressed in the password field, not on the button, so the start relies on the
  // window's default button.
  QTest::keyClick(Control<QLineEdit>(window, 1003), Qt::Key_Return);

  // The request has arrived but its reply is still held, so the job cannot have ended when the
  // controls are checked.
  ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
  for (int id : kJobLockedControls) EXPECT_FALSE(window.Control(id)->isEnabled()) << id;

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  bool disabledWhileBoxOpen = false;
  // Set up before the reply is let go, so that the box cannot come up with nobody to answer it.
  BoxAnswerer answerer([&] { disabledWhileBoxOpen = !window.Control(1000)->isEnabled(); });
  released.notify_all();
  // A seen box is not enough, as it is recorded before OK is pressed; the enabled button shows
  // that the job has ended too.
  ASSERT_TRUE(WaitFor([&] { return answerer.seen.seen && window.Control(1000)->isEnabled(); }));
  EXPECT_EQ(answerer.seen.text, "Incorrect serial number or password");
  EXPECT_EQ(answerer.seen.icon, QMessageBox::Warning);
  // The job waits for the box: the inputs stay disabled until it is closed.
  EXPECT_TRUE(disabledWhileBoxOpen);
  for (int id : kJobLockedControls) EXPECT_TRUE(window.Control(id)->isEnabled()) << id;
  EXPECT_TRUE(Control<QCheckBox>(window, 1006)->isChecked());
}

TEST_F(WindowQtTest, EscapeClosesTheWindow) {
  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), IDCANCEL);
}

// What a control showed each time it was painted.
class PaintLog : public QObject {
 public:
  // The filter sees the label's events before the label does. Returning false below lets them
  // through, so the label still paints as usual.
  explicit PaintLog(QLabel* label) : label_(label) { label->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    // The text at this moment is the one about to be painted.
    if (event->type() == QEvent::Paint) painted.push_back(label_->text());
    return false;
  }
  std::vector<QString> painted;

 private:
  QLabel* label_;
};

TEST_F(WindowQtTest, ReportsFasterThanTheDisplayArePaintedPacedAndTheLastOneShows) {
  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();
  auto* label = Control<QLabel>(window, 1009);
  ASSERT_NE(label, nullptr);
  PaintLog log(label);
  // Lets the paints caused by showing the window pass; the log is cleared afterwards, so that only
  // the reports count.
  QTest::qWait(50);

  constexpr int kReports = 100;
  log.painted.clear();
  QElapsedTimer clock;
  clock.start();
  for (int i = 1; i <= kReports; ++i) {
    window.SetControlText(1009, QStringLiteral("%1/%2").arg(i).arg(kReports).toStdU16String());
    // Gives a pending paint its chance after each report; without it the loop would end with none,
    // and the limit below would prove nothing.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  // At most one paint per interval of 16 ms, however fast or slow the
  // reports came.
  const std::size_t paintsWhileReporting = log.painted.size();
  // With 40 ms elapsed the limit is 40 / 16 + 1 = 3 paints. The time is read after the paints were
  // counted, so a delay in between can only loosen the limit.
  EXPECT_LE(paintsWhileReporting, static_cast<std::size_t>(clock.elapsed() / 16 + 1));
  EXPECT_EQ(label->text(), QStringLiteral("100/100")) << "every value is taken at once";
  // The last paint may still be waiting for its interval to end, so the event loop has to run on.
  ASSERT_TRUE(WaitFor([&] { return !log.painted.empty() && log.painted.back() == QStringLiteral("100/100"); }))
      << "the last value is painted once the interval ends";
}

// One large file over a slow link: the bar takes many positions while the
// file arrives and ends full; the label counts entries as ever, and a line
// beside it shows the bytes.
TEST_F(WindowQtTest, TheBarMovesWithinALargeDownload) {
  static constexpr std::size_t kSize = 200u << 20;
  static constexpr std::size_t kPiece = 1u << 20;
  std::string content(kSize, '\0');
  // Marks one byte in each 4096 with its block number, cut to a char: the byte at 8192 is 2. The
  // rest stays zero.
  for (std::size_t i = 0; i < kSize; i += 4096) content[i] = static_cast<char>(i >> 12);
  TestServer server;
  testing_support::PointRequestsAt(server);
  server.On("/script/update.php", TestServer::Reply(testing_support::ListReply({{"big.bin", content}})));
  server.On("/script/get.php", [&](const testing_support::RecordedRequest& request, httplib::Response& response) {
    if (request.body != "f=0") return;  // the end of the update
    // The length includes the two bytes of "BF". The provider is called again with a growing
    // offset until all is sent, and it reads `content` by reference, which is declared before the
    // server and so outlives it.
    response.set_content_provider(kSize + 2, "application/octet-stream",
                                  [&content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("BF", 2);
                                    // About 100 MiB/s: the file takes two seconds.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                    // Offsets count the prefix: the call after "BF" has offset 2
                                    // and starts at content byte 0. The min keeps the last piece
                                    // from running past the end.
                                    const std::size_t at = offset - 2;
                                    return sink.write(content.data() + at, std::min(kPiece, kSize - at));
                                  });
  });

  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();
  Control<QLineEdit>(window, 1002)->setText("123456789");
  Control<QLineEdit>(window, 1003)->setText("pw");
  auto* bar = Control<QProgressBar>(window, 1008);
  auto* label = Control<QLabel>(window, 1009);
  auto* info = Control<QLabel>(window, kIdTransferInfo);
  ASSERT_NE(info, nullptr);

  std::set<int> positionsWithinTheFile;
  QString infoWithinTheFile;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    // "0/1" means that the one file has not been finished yet, so positions from before and after
    // the download are left out. The set keeps distinct values, so a bar that stands still adds
    // nothing.
    if (label->text() != QStringLiteral("0/1")) return;
    positionsWithinTheFile.insert(bar->value());
    if (!info->text().isEmpty()) infoWithinTheFile = info->text();
  });
  sampler.start(10);
  BoxAnswerer answerer;
  QTest::mouseClick(Control<QPushButton>(window, 1000), Qt::LeftButton);
  // Allows 120 seconds instead of the usual 20, for the sending alone is slowed to about two.
  ASSERT_TRUE(WaitFor([&] { return answerer.seen.seen && window.Control(1000)->isEnabled(); }, 120));
  sampler.stop();

  EXPECT_EQ(answerer.seen.text, "Update complete");
  EXPECT_GE(positionsWithinTheFile.size(), 10u);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(label->text(), QStringLiteral("1/1"));
  EXPECT_EQ(info->text(), QStringLiteral("200 MiB of 200 MiB"));
  EXPECT_TRUE(infoWithinTheFile.contains(QStringLiteral(" of 200 MiB"))) << infoWithinTheFile.toStdString();
  EXPECT_EQ(std::filesystem::file_size(card.Root() / "big.bin"), kSize);
}

TEST_F(WindowQtTest, WorkerWaitsForItsMessageBox) {
  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();

  std::atomic<int> answer{0};
  // Starts at -1, so the 0 expected later also proves that the callback ran.
  int answerWhileOpen = -1;
  BoxAnswerer answerer([&] {
    // Keeps the box open for 100 ms with events running, time enough for a worker that did not
    // wait to store its answer.
    QTest::qWait(100);
    answerWhileOpen = answer;
  });
  std::thread worker([&] { answer = window.ShowMessageBox(u"Update complete", MB_ICONINFORMATION); });
  // The event loop must run until the answer is there: joining the worker first would block the
  // thread that has to show the box.
  ASSERT_TRUE(WaitFor([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(answerWhileOpen, 0);  // the worker was still waiting
  EXPECT_EQ(answerer.seen.icon, QMessageBox::Information);
  EXPECT_EQ(answerer.seen.title, "window_qt_test");  // the executable's name
  EXPECT_EQ(answerer.seen.parent, &window);
  EXPECT_EQ(answer, IDOK);
}

TEST_F(WindowQtTest, ManualIsSavedWhereTheUserChoosesAndOpened) {
  TestServer server;
  testing_support::PointRequestsAt(server);
  const std::string pdf = "%PDF-1.4\n" + std::string(64 * 1024, 'm');
  server.On("/script/manual.php", TestServer::Reply("PDF AT: " + server.Base() + "/files/m.pdf", 200, "text/plain"));
  server.On("/files/m.pdf", TestServer::Reply(pdf, 200, "application/pdf"));
  // The hook may run on another thread than the test, so both take this lock around `opened`.
  std::mutex openedMutex;
  std::vector<std::u16string> opened;
  shell_testing::SetOpenDocumentHook([&](std::u16string_view path) {
    std::lock_guard lock(openedMutex);
    opened.emplace_back(path);
  });
  std::filesystem::create_directories(card.Root() / "elsewhere");
  const QString startFolder = QDir::currentPath();

  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();
  Control<QLineEdit>(window, 1002)->setText("123456789");
  Control<QLineEdit>(window, 1003)->setText("pw");

  // The user browses to another folder and types a name without extension.
  SeenSaveDialog seen;
  bool answered = false;
  QTimer answerer;
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    QFileDialog* saveDialog = OpenSaveDialog();
    // Before the queued accept closes the dialog the timer can fire again, so the flag is set at
    // once and the dialog is answered a single time.
    if (saveDialog == nullptr || answered) return;
    answered = true;
    // Taken before the folder and the name are changed, so it holds what the tool itself proposed.
    seen = Look(saveDialog);
    saveDialog->setDirectory(QString::fromStdString((card.Root() / "elsewhere").string()));
    TypeAndSave(saveDialog, QStringLiteral("handbook"));
  });
  answerer.start(20);
  Control<QPushButton>(window, 1010)->click();

  // The path is noted while the job may still be running; the enabled button marks the job's end.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(openedMutex);
    return !opened.empty() && window.Control(1010)->isEnabled();
  }));
  // The hook refers to local variables of this test, so it must be removed before they go out of
  // scope.
  shell_testing::SetOpenDocumentHook({});

  // The proposed name is the last part of the manual's address, /files/m.pdf.
  EXPECT_EQ(seen.fileName, "m.pdf");
  EXPECT_EQ(seen.filters, QStringList{"PDF Document (*.pdf)"});
  // With no default suffix the dialog adds nothing, so "handbook" is saved under just that name,
  // as checked below.
  EXPECT_TRUE(seen.defaultSuffix.isEmpty());
  EXPECT_TRUE(seen.saveMode);
  EXPECT_TRUE(seen.confirmsOverwrite);

  const std::filesystem::path saved = card.Root() / "elsewhere" / "handbook";
  EXPECT_EQ(testing_support::ReadFileBytes(saved), pdf);
  EXPECT_FALSE(std::filesystem::exists(card.Root() / "elsewhere" / "handbook.pdf"));
  EXPECT_EQ(opened, std::vector<std::u16string>{Utf8ToUtf16(saved.string())});
  // Paths relative to the card's root still work after the dialog.
  EXPECT_EQ(QDir::currentPath(), startFolder);
  EXPECT_EQ(Control<QProgressBar>(window, 1008)->value(), Control<QProgressBar>(window, 1008)->minimum());
  EXPECT_EQ(Control<QLabel>(window, 1009)->text(), "0/0");
}

TEST_F(WindowQtTest, SaveDialogAsksBeforeReplacingAFile) {
  card.Write("old.pdf", "old");
  CV310VoVoDlg dialog;
  platform::QtMainWindow window(dialog);
  dialog.Attach(&window, &window);
  dialog.OnInitDialog();
  window.show();

  // Save over old.pdf: answer the question no (the dialog stays), then yes.
  std::vector<QString> questions;
  // Steps 0 and 2 press Save, steps 1 and 3 answer the question with No and then Yes. At 4 neither
  // branch matches and the timer does nothing more.
  int step = 0;
  QTimer answerer;
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    QFileDialog* saveDialog = OpenSaveDialog();
    QMessageBox* box = OpenMessageBox();
    // A dialog with a question open is still visible, so Save is pressed only when no box is
    // there.
    if ((step == 0 || step == 2) && saveDialog != nullptr && box == nullptr) {
      TypeAndSave(saveDialog, QStringLiteral("old.pdf"));
      ++step;
    } else if ((step == 1 || step == 3) && box != nullptr) {
      questions.push_back(box->text());
      box->button(step == 1 ? QMessageBox::No : QMessageBox::Yes)->click();
      ++step;
    }
  });
  answerer.start(20);

  platform::SaveDialogOptions options;
  options.initialName = u"m.pdf";
  options.filterName = u"PDF Document (*.pdf)";
  options.filterPattern = u"*.pdf";
  // -1 means that the dialog is still open; 0 and 1 are its outcome. The worker fills `chosen`
  // before it sets the result, and the test reads it after the join.
  std::atomic<int> result{-1};
  std::u16string chosen;
  std::thread worker([&] { result = window.ShowSaveDialog(options, &chosen) ? 1 : 0; });
  ASSERT_TRUE(WaitFor([&] { return result != -1; }));
  worker.join();

  EXPECT_EQ(result, 1);
  EXPECT_EQ(chosen, Utf8ToUtf16((card.Root() / "old.pdf").string()));
  // Two questions show that No brought the user back to the dialog and that the second try asked
  // again.
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_TRUE(questions[0].contains("old.pdf")) << questions[0].toStdString();
  // Replacing the file is the job's part; the dialog only asked.
  EXPECT_EQ(card.Read("old.pdf"), "old");
}

}  // namespace
