/*
 * Shows the dialog with Qt widgets and connects it to a DialogProcedure: clicks and posted
 * messages go to the procedure, and its control calls come back to the widgets. RunModal builds
 * the window, attaches the procedure, lets it fill the controls and only then enters the event
 * loop. The widgets are made from one layout table and found again by id, and a control call then
 * acts by the widget's actual type. Worker threads come in through Post, which returns at once, or
 * through the message box and save dialog, which hold the worker until the user has answered. The
 * other control calls touch widgets directly, so they must be made on the window thread.
 */
#include "hosts/window_qt.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>

#include <algorithm>
#include <cstring>

#include "text/control_ids.h"

namespace platform {

namespace {

// The size is passed on, so the view needs no terminating zero.
QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Sizes on both sides count UTF-16 units, so surrogate pairs pass through unchanged. The
// characters are copied before the QString can go away.
std::u16string FromQString(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Qt reads a filter's patterns from the parentheses at the end of its
// name; a name that does not already show its pattern gets it added.
QString NameFilter(std::u16string_view name, std::u16string_view pattern) {
  const QString filterName = ToQString(name);
  const QString filterPattern = ToQString(pattern);
  // With the pattern "*.doc", "Text" becomes "Text (*.doc)", while "Text (*.doc)" stays as it is.
  // Without a pattern the name is used alone, as empty parentheses would name no files.
  if (filterPattern.isEmpty() || filterName.endsWith(QLatin1Char('(') + filterPattern + QLatin1Char(')'))) {
    return filterName;
  }
  return filterName + QStringLiteral(" (") + filterPattern + QLatin1Char(')');
}

// The status log keeps "\r\n" line breaks; the text widget wants "\n".
std::u16string ToDisplayLines(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone "\r" also counts as a line break; in a pair the "\n" is skipped, so "a\r\nb" gives
    // "a\nb" and not an empty line between.
    if (text[i] == u'\r') {
      out.push_back(u'\n');
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The way back from ToDisplayLines, for text that holds no "\r" any more: "\r\n" here would become
// "\r\r\n". A break that was a lone "\r" or "\n" in the log comes back as "\r\n".
std::u16string FromDisplayLines(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\n') out.push_back(u'\r');
    out.push_back(c);
  }
  return out;
}

// Two pairs share a widget class: the default button is a push button that Enter presses, and the
// password edit is a line edit that hides its text.
enum class Kind { kButton, kDefaultButton, kStatusEdit, kStatic, kLineEdit, kPasswordEdit, kCheckBox, kProgress };

struct ControlLayout {
  int id;
  Kind kind;
  int x, y, width, height;  // dialog units
};

// The dialog template, in the window's order, which is also the tab order.
constexpr ControlLayout kLayout[] = {
    {kIdExit, Kind::kButton, 212, 180, 81, 14},
    {kIdStartUpdate, Kind::kDefaultButton, 211, 70, 82, 14},
    {kIdStatusEdit, Kind::kStatusEdit, 7, 18, 195, 143},
    {kIdStatusHeading, Kind::kStatic, 7, 7, 196, 8},
    {kIdSerialHeading, Kind::kStatic, 210, 7, 83, 8},
    {kIdSerialEdit, Kind::kLineEdit, 211, 19, 82, 14},
    {kIdPasswordHeading, Kind::kStatic, 212, 36, 81, 8},
    {kIdPasswordEdit, Kind::kPasswordEdit, 211, 47, 82, 14},
    {kIdNotifyCheck, Kind::kCheckBox, 213, 91, 80, 10},
    {kIdProgressBar, Kind::kProgress, 7, 180, 196, 14},
    {kIdProgressLabel, Kind::kStatic, 7, 168, 64, 8},
    {kIdTransferInfo, Kind::kStatic, 73, 168, 130, 8},
    {kIdDownloadManual, Kind::kButton, 212, 147, 81, 14},
};

// Both sizes leave a margin of 7 units: the rightmost controls end at 212 + 81 = 293 and the
// lowest at 180 + 14 = 194. A control moved or enlarged beyond that needs a larger dialog here.
constexpr int kDialogWidth = 300;
constexpr int kDialogHeight = 201;

// About the refresh of a display.
constexpr qint64 kRepaintIntervalMs = 16;

}  // namespace

QtMainWindow::QtMainWindow(DialogProcedure& procedure) : procedure_(procedure) {
  // A caption and a modal frame, but no close, minimise or maximise box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  BuildControls();
  deferredRepaint_.setSingleShot(true);
  // The timer does not paint; it posts a new request that passes through event() again. The low
  // priority lets job messages already queued go first, so the repaint shows their values too.
  connect(&deferredRepaint_, &QTimer::timeout, this, [this] {
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
  });
}

bool QtMainWindow::event(QEvent* event) {
  // A job reports once per list entry, thousands of times a second; the
  // controls take every value at once, but painting each of them (text
  // layout, the X server's round) would cost more than the entry itself.
  // The window is painted at most once per interval: an earlier repaint
  // is put off to the interval's end, so the last values always show.
  if (event->type() == QEvent::UpdateRequest) {
    // The clock is invalid until the first repaint, which therefore goes through at once.
    if (sinceRepaint_.isValid() && sinceRepaint_.elapsed() < kRepaintIntervalMs) {
      // One pending timer serves all requests that arrive before it fires. A request 5 ms after
      // the last repaint starts it with 11 ms.
      if (!deferredRepaint_.isActive()) {
        deferredRepaint_.start(static_cast<int>(kRepaintIntervalMs - sinceRepaint_.elapsed()));
      }
      return true;
    }
    // Started before the painting, so the interval runs from one start to the next and slow
    // painting does not lengthen it.
    sinceRepaint_.start();
  }
  return QDialog::event(event);
}

void QtMainWindow::BuildControls() {
  // Dialog units: a quarter of the average character width across, an
  // eighth of the line height down.
  const QFontMetricsF metrics(font());
  // The mean width of the 52 letters, divided by four. With a mean of 8 pixels and a line height
  // of 16, both units are 2 pixels, and the exit button lies at 424, 360 and measures 162 by 28.
  const double unitX =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0 / 4.0;
  const double unitY = metrics.height() / 8.0;
  // Adding 0.5 before the cut rounds to the nearest pixel, for values that are not negative: 143.5
  // gives 144.
  const auto px = [](double units, double unit) { return static_cast<int>(units * unit + 0.5); };

  QWidget* previous = nullptr;
  for (const ControlLayout& layout : kLayout) {
    QWidget* widget = nullptr;
    switch (layout.kind) {
      case Kind::kButton:
      case Kind::kDefaultButton: {
        auto* button = new QPushButton(this);
        // Buttons in a QDialog are auto-default unless told otherwise, and would take over Enter
        // when focused. Turned off, Enter stays with the one default button.
        button->setAutoDefault(false);
        if (layout.kind == Kind::kDefaultButton) button->setDefault(true);
        const int id = layout.id;
        connect(button, &QPushButton::clicked, this, [this, id] { procedure_.OnCommand(id); });
        widget = button;
        break;
      }
      case Kind::kStatusEdit: {
        auto* edit = new QPlainTextEdit(this);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit->setTabChangesFocus(true);
        connect(edit, &QPlainTextEdit::textChanged, this, [this] {
          // The signal also fires for the changes SetStatusText makes; settingStatus_ tells those
          // from the user's typing.
          if (!settingStatus_) statusEditedByUser_ = true;
        });
        widget = edit;
        break;
      }
      case Kind::kStatic:
        widget = new QLabel(this);
        break;
      case Kind::kLineEdit:
      case Kind::kPasswordEdit: {
        auto* edit = new QLineEdit(this);
        if (layout.kind == Kind::kPasswordEdit) edit->setEchoMode(QLineEdit::Password);
        widget = edit;
        break;
      }
      case Kind::kCheckBox:
        widget = new QCheckBox(this);
        break;
      case Kind::kProgress: {
        auto* bar = new QProgressBar(this);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        widget = bar;
        break;
      }
    }
    widget->setGeometry(px(layout.x, unitX), px(layout.y, unitY), px(layout.width, unitX), px(layout.height, unitY));
    widget->setObjectName(QStringLiteral("control%1").arg(layout.id));
    // A plain pointer for lookup: the window owns the widget as its Qt parent.
    controls_[layout.id] = widget;
    // Labels and the progress bar take no focus and are left out of the chain, so Tab goes from
    // the exit button to start, status, serial, password, notify and manual download.
    if (widget->focusPolicy() != Qt::NoFocus) {
      if (previous != nullptr) setTabOrder(previous, widget);
      previous = widget;
    }
  }
  // The controls have fixed places and no Qt layout, so a resized window would not rearrange them.
  setFixedSize(px(kDialogWidth, unitX), px(kDialogHeight, unitY));
}

// Gives null for an id outside the layout table. The callers that use qobject_cast need no check
// of their own, as it passes null on.
QWidget* QtMainWindow::Control(int controlId) const {
  const auto found = controls_.find(controlId);
  return found == controls_.end() ? nullptr : found->second;
}

// Returns only when `work` has run, so `work` may capture the caller's locals by reference. The
// test for the window's own thread is needed: a blocking queued call to the same thread would
// deadlock. From a worker, it needs the window's event loop to be running.
void QtMainWindow::RunOnWindowThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    work();
  } else {
    QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
  }
}

bool QtMainWindow::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // The refusal matters to ReportProgress, which would otherwise wait for an answer from a window
  // that has closed.
  if (closed_) return false;
  // Queued even when called on the window thread, so OnMessage runs later from the event loop and
  // not inside the caller. The three values are copied, as the caller does not wait.
  QMetaObject::invokeMethod(
      this, [this, message, wParam, lParam] { procedure_.OnMessage(message, wParam, lParam); },
      Qt::QueuedConnection);
  return true;
}

int QtMainWindow::ShowMessageBox(std::u16string_view text, unsigned flags) {
  const QString boxText = ToQString(text);
  int answer = IDOK;
  RunOnWindowThread([&] {
    QMessageBox::Icon icon = QMessageBox::Warning;
    switch (EffectiveIcon(flags)) {
      case MessageBoxIcon::kInformation: icon = QMessageBox::Information; break;
      case MessageBoxIcon::kQuestion: icon = QMessageBox::Question; break;
      case MessageBoxIcon::kError: icon = QMessageBox::Critical; break;
      case MessageBoxIcon::kWarning: icon = QMessageBox::Warning; break;
    }
    const bool yesNo = AsksYesNo(flags);
    QMessageBox box(icon, ToQString(MessageBoxTitle()), boxText,
                    yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("jobMessageBox"));
    const int clicked = box.exec();
    // Anything but a click on Yes counts as no, and a box without the question gives IDOK however
    // it was closed.
    answer = yesNo ? (clicked == QMessageBox::Yes ? IDYES : IDNO) : IDOK;
  });
  return answer;
}

bool QtMainWindow::ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) {
  bool accepted = false;
  // Widgets may be used only on the window thread, so the whole dialog lives in there.
  // `chosenPath` is written only when a file was chosen; after a cancel it keeps its old value.
  RunOnWindowThread([&] {
    // Paths relative to the card's root must keep working after the user
    // has browsed elsewhere.
    const QString workingDirectory = QDir::currentPath();
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("saveDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(NameFilter(options.filterName, options.filterPattern));
    // Qt's option has the opposite sense: it switches the question off.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !options.overwritePrompt);
    dialog.setDefaultSuffix(QString());  // a name typed without extension is saved as typed
    dialog.selectFile(ToQString(options.initialName));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      *chosenPath = FromQString(dialog.selectedFiles().constFirst());
      accepted = true;
    }
    if (options.keepCurrentDirectory && QDir::currentPath() != workingDirectory) QDir::setCurrent(workingDirectory);
  });
  return accepted;
}

bool QtMainWindow::HasControl(int controlId) const { return Control(controlId) != nullptr; }

// The buttons and the check box share the last case, through their common base class. The progress
// bar and an unknown id give an empty text.
std::u16string QtMainWindow::GetControlText(int controlId) const {
  QWidget* widget = Control(controlId);
  if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) return FromDisplayLines(FromQString(edit->toPlainText()));
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return FromQString(line->text());
  if (auto* label = qobject_cast<QLabel*>(widget)) return FromQString(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return FromQString(button->text());
  return {};
}

void QtMainWindow::SetStatusText(std::u16string_view text) {
  auto* edit = static_cast<QPlainTextEdit*>(Control(kIdStatusEdit));
  std::u16string display = ToDisplayLines(text);
  // textChanged is emitted while the text is being changed, so the flag must be up before the
  // first change and down only after the last.
  settingStatus_ = true;
  // A growing log is appended to, so showing it does not get slower as it
  // grows; anything else replaces the text.
  const bool extends =
      !statusEditedByUser_ && display.size() >= shownStatus_.size() &&
      std::memcmp(display.data(), shownStatus_.data(), shownStatus_.size() * sizeof(char16_t)) == 0;
  // With "a\n" shown and "a\nb\n" given, only "b\n" is inserted; the same text again changes
  // nothing. If the user has typed into the log, it is replaced whole and the typing is lost.
  if (extends) {
    if (display.size() > shownStatus_.size()) {
      // A cursor of its own: inserting through the widget's cursor would overwrite whatever the
      // user has selected.
      QTextCursor cursor(edit->document());
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(ToQString(std::u16string_view(display).substr(shownStatus_.size())));
    }
  } else {
    edit->setPlainText(ToQString(display));
  }
  settingStatus_ = false;
  // Widget and log agree again after either branch, so the next call may append. `display` is
  // moved from last, as both branches read it.
  statusEditedByUser_ = false;
  shownStatus_ = std::move(display);
}

void QtMainWindow::SetControlText(int controlId, std::u16string_view text) {
  QWidget* widget = Control(controlId);
  if (qobject_cast<QPlainTextEdit*>(widget) != nullptr) {
    SetStatusText(text);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    const QString value = ToQString(text);
    // Setting an equal text would still move the caret and drop the selection, so it is skipped
    // when the fields are written back unchanged.
    if (line->text() != value) line->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(ToQString(text));
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(ToQString(text));
  }
}

int QtMainWindow::GetCheck(int controlId) const {
  auto* box = qobject_cast<QCheckBox*>(Control(controlId));
  return box != nullptr && box->isChecked() ? 1 : 0;
}

void QtMainWindow::SetCheck(int controlId, int state) {
  if (auto* box = qobject_cast<QCheckBox*>(Control(controlId))) box->setChecked(state != 0);
}

void QtMainWindow::EnableControl(int controlId, bool enable) {
  if (QWidget* widget = Control(controlId)) widget->setEnabled(enable);
}

void QtMainWindow::SetFocusTo(int controlId) {
  if (QWidget* widget = Control(controlId)) widget->setFocus(Qt::OtherFocusReason);
}

void QtMainWindow::SetTitle(std::u16string_view title) { setWindowTitle(ToQString(title)); }

void QtMainWindow::SetIcons() { setWindowIcon(QIcon(QStringLiteral(":/jov-r/app-icon.png"))); }

void QtMainWindow::SetProgressRange(int controlId, int minimum, int maximum) {
  progressMinimum_ = minimum;
  progressMaximum_ = maximum;
  if (auto* bar = qobject_cast<QProgressBar*>(Control(controlId))) {
    // An empty or reversed range shows an empty bar, not a busy one.
    if (maximum <= minimum) {
      bar->setRange(0, 1);
      bar->setValue(0);
    } else {
      bar->setRange(minimum, maximum);
    }
  }
}

void QtMainWindow::SetProgressPos(int controlId, int position) {
  auto* bar = qobject_cast<QProgressBar*>(Control(controlId));
  if (bar == nullptr || progressMaximum_ <= progressMinimum_) return;
  // QProgressBar ignores a value outside its range, so it is clamped to move the bar to the end
  // instead: 10001 in 0 to 10000 shows as full. The check above also ensures the ordered bounds
  // std::clamp requires.
  bar->setValue(std::clamp(position, progressMinimum_, progressMaximum_));
}

void QtMainWindow::MoveCaretToEnd(int controlId) {
  if (auto* edit = qobject_cast<QPlainTextEdit*>(Control(controlId))) {
    edit->moveCursor(QTextCursor::End);
    edit->ensureCursorVisible();
  }
}

void QtMainWindow::EndDialog(int result) {
  // Set before the loop is ended, so that Post refuses new messages from here on.
  closed_ = true;
  done(result);
}

// Escape arrives here. The base class is not called, so the window stays open unless the procedure
// answers the command with EndDialog.
void QtMainWindow::reject() { procedure_.OnCommand(IDCANCEL); }

void QtMainWindow::closeEvent(QCloseEvent* event) {
  // Closing from the window manager acts as Escape.
  event->ignore();
  procedure_.OnCommand(IDCANCEL);
}

int QtDialogHost::RunModal(DialogProcedure& procedure) {
  // Never destroyed: a job thread may still post to it until the process
  // ends, right after this returns.
  auto* window = new QtMainWindow(procedure);
  // The one window object serves both as the controls and as the window that jobs post to.
  procedure.Attach(window, window);
  // Runs before the event loop, so anything posted from in there is handled only once exec() has
  // started.
  procedure.OnInitDialog();
  window->exec();
  // The result given to EndDialog is dropped; each way of ending returns 0.
  return 0;
}

}  // namespace platform
