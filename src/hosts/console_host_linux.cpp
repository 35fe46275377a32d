#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>

#include "hosts/console_host.h"
#include "text/control_ids.h"
#include "text/utf.h"

namespace platform {

namespace {

constexpr int kProgressBarWidth = 30;


// The status log's "\r\n" line breaks are printed as "\n".
std::string ConsoleLines(std::u16string_view text) {
  const std::string utf8 = Utf16ToUtf8(text);
  std::string lines;
  lines.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    lines.push_back(utf8[i]);
  }
  return lines;
}

const char* KindOf(unsigned flags) {
  switch (EffectiveIcon(flags)) {
    case MessageBoxIcon::kInformation: return "information";
    case MessageBoxIcon::kQuestion: return "question";
    case MessageBoxIcon::kError: return "error";
    case MessageBoxIcon::kWarning: break;
  }
  return "warning";
}

}  // namespace

ConsoleHost::ConsoleHost(std::FILE* out, std::FILE* err, bool progressBar)
    : out_(out), err_(err), progressBar_(progressBar) {}

int ConsoleHost::RunModal(DialogProcedure& procedure) {
  procedure_ = &procedure;
  windowThread_ = std::this_thread::get_id();
  procedure.Attach(this, this);
  procedure.OnInitDialog();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      if (ended_) break;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  ClearProgressBar();
  std::fflush(out_);
  std::fflush(err_);
  return warningShown_ ? 1 : 0;
}

void ConsoleHost::Enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void ConsoleHost::RunOnWindowThread(const std::function<void()>& work) {
  if (std::this_thread::get_id() == windowThread_) {
    work();
    return;
  }
  std::promise<void> finished;
  Enqueue([&] {
    work();
    finished.set_value();
  });
  finished.get_future().wait();
}

bool ConsoleHost::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
  }
  Enqueue([this, message, wParam, lParam] {
    procedure_->OnMessage(message, wParam, lParam);
    if (message == WM_JOB_DONE && closeAfterJob_) EndDialog(0);
  });
  return true;
}

int ConsoleHost::ShowMessageBox(std::u16string_view text, unsigned flags) {
  // Printed in order with the status output; nobody answers, so the job
  // goes on at once and a yes/no question is answered no.
  const std::string line = std::string(KindOf(flags)) + ": " + Utf16ToUtf8(text) + "\n";
  RunOnWindowThread([&] {
    ClearProgressBar();
    std::fflush(out_);
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    if (EffectiveIcon(flags) == MessageBoxIcon::kWarning) warningShown_ = true;
  });
  return AsksYesNo(flags) ? IDNO : IDOK;
}

bool ConsoleHost::ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) {
  // Nobody answers a dialog here, so the file goes where the dialog would
  // first offer it: the proposed name in the current directory. Only the
  // name's last part is taken, so a name from the server cannot point
  // anywhere else; and as nobody can confirm a replacement, an existing
  // file is kept and the save is cancelled, as a yes/no box is answered no.
  const std::u16string_view proposed = options.initialName;
  const std::size_t slash = proposed.rfind(u'/');
  const std::u16string name(slash == std::u16string_view::npos ? proposed : proposed.substr(slash + 1));
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  std::string line;
  bool accepted = false;
  if (error || name.empty() || name == u"." || name == u"..") {
    line = "save: no file name to save under; not saved\n";
  } else {
    const std::string path = (folder / Utf16ToUtf8(name)).string();
    const bool exists = std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
    if (exists && options.overwritePrompt) {
      line = "save: " + path + " exists; not replaced\n";
    } else {
      line = "save: " + path + "\n";
      *chosenPath = Utf8ToUtf16(path);
      accepted = true;
    }
  }
  RunOnWindowThread([&] {
    ClearProgressBar();
    std::fflush(out_);
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
  });
  return accepted;
}

bool ConsoleHost::HasControl(int controlId) const {
  static constexpr int kIds[] = {kIdExit,          kIdStartUpdate,    kIdStatusEdit,    kIdSerialEdit,
                                 kIdPasswordEdit,  kIdNotifyCheck,    kIdProgressBar,   kIdProgressLabel,
                                 kIdDownloadManual, kIdStatusHeading, kIdSerialHeading, kIdPasswordHeading,
                                 kIdTransferInfo};
  return std::find(std::begin(kIds), std::end(kIds), controlId) != std::end(kIds);
}

std::u16string ConsoleHost::GetControlText(int controlId) const {
  if (controlId == kIdStatusEdit) return printedStatus_;
  const auto found = texts_.find(controlId);
  return found == texts_.end() ? std::u16string() : found->second;
}

void ConsoleHost::SetControlText(int controlId, std::u16string_view text) {
  // The status log is kept once, as printed: a long update's log is copied
  // at every report, and a second copy would cost as much again.
  if (controlId == kIdStatusEdit) {
    PrintStatus(text);
    return;
  }
  if (controlId == kIdTransferInfo) {
    ShowTransferInfo(text);
    return;
  }
  texts_[controlId] = std::u16string(text);
  if (controlId == kIdProgressLabel && !text.empty()) DrawProgressBar();
}

void ConsoleHost::ShowTransferInfo(std::u16string_view text) {
  std::u16string& shown = texts_[kIdTransferInfo];
  if (text == shown) return;
  shown.assign(text);
  if (progressBar_) {
    if (!text.empty()) DrawProgressBar();
    return;
  }
  if (text.empty()) return;
  // The first line only once the downloads have run for a while: a short
  // update prints none.
  const auto now = std::chrono::steady_clock::now();
  if (lastProgressLine_ == std::chrono::steady_clock::time_point()) lastProgressLine_ = now;
  if (now - lastProgressLine_ < progressLineInterval_) return;
  lastProgressLine_ = now;
  const std::string line = "progress: " + Utf16ToUtf8(GetControlText(kIdProgressLabel)) + ", " + Utf16ToUtf8(text) + "\n";
  std::fflush(out_);
  std::fputs(line.c_str(), err_);
  std::fflush(err_);
}

void ConsoleHost::PrintStatus(std::u16string_view text) {
  // A job that appends to the status log prints what it appended; one that
  // replaces the log prints the new text whole. Only the new part is
  // converted: the log grows with every file, and converting all of it
  // for each report would make a long update quadratic.
  // Compared as bytes: the log is compared whole at every report, and
  // memcmp goes many times faster than a comparison unit by unit.
  const bool extends = text.size() >= printedStatus_.size() &&
                       std::memcmp(text.data(), printedStatus_.data(), printedStatus_.size() * sizeof(char16_t)) == 0;
  const std::string fresh = ConsoleLines(extends ? text.substr(printedStatus_.size()) : text);
  if (!fresh.empty()) {
    ClearProgressBar();
    std::fputs(fresh.c_str(), out_);
    std::fflush(out_);
  }
  if (extends) {
    printedStatus_.append(text.substr(printedStatus_.size()));
  } else {
    printedStatus_.assign(text);
  }
}

int ConsoleHost::GetCheck(int controlId) const {
  const auto found = checks_.find(controlId);
  return found == checks_.end() ? 0 : found->second;
}

void ConsoleHost::SetCheck(int controlId, int state) { checks_[controlId] = state; }
void ConsoleHost::EnableControl(int, bool) {}
void ConsoleHost::SetFocusTo(int) {}
void ConsoleHost::SetTitle(std::u16string_view) {}
void ConsoleHost::SetIcons() {}

void ConsoleHost::SetProgressRange(int, int minimum, int maximum) {
  progressMinimum_ = minimum;
  progressMaximum_ = maximum;
}

void ConsoleHost::SetProgressPos(int, int position) { progressPosition_ = position; }

void ConsoleHost::MoveCaretToEnd(int) {}

void ConsoleHost::EndDialog(int) {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void ConsoleHost::ClearProgressBar() {
  if (!barDrawn_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  barDrawn_ = false;
}

void ConsoleHost::DrawProgressBar() {
  if (!progressBar_) return;
  const int span = progressMaximum_ - progressMinimum_;
  const int filled =
      span > 0 ? std::clamp((progressPosition_ - progressMinimum_) * kProgressBarWidth / span, 0, kProgressBarWidth) : 0;
  std::string bar = "\r\033[K[" + std::string(filled, '#') + std::string(kProgressBarWidth - filled, ' ') + "] " +
                    Utf16ToUtf8(GetControlText(kIdProgressLabel));
  const std::u16string info = GetControlText(kIdTransferInfo);
  if (!info.empty()) bar += "  " + Utf16ToUtf8(info);
  std::fputs(bar.c_str(), err_);
  std::fflush(err_);
  barDrawn_ = true;
}

}  // namespace platform
