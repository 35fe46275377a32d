/*
 * Runs the main window as a modal system dialog and translates between its window messages and a
 * DialogProcedure. Run passes the object through DialogBoxParamW; DialogProc stores it with the
 * window at WM_INITDIALOG, and Handle then forwards commands, closing and job messages to the
 * procedure, which acts back on the controls through this same object. The window handle is the
 * shared state: it is set before the procedure is first called and cleared at WM_NCDESTROY, and
 * job threads read it when they post or open a box.
 */
#include "hosts/window_win32.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "platform/win32_text.h"
#include "text/control_ids.h"

namespace platform {

namespace {

// In wide characters, terminating NUL included.
constexpr std::size_t kSavePathCapacity = 32768;

}  // namespace

Win32MainWindow::Win32MainWindow(DialogProcedure& procedure)
    : procedure_(procedure), icon_(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource))) {}

INT_PTR Win32MainWindow::Run() {
  return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kMainDialogResource), nullptr, &DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32MainWindow::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages sent before WM_INITDIALOG find no stored pointer; they get FALSE, the dialog
  // manager's default handling.
  auto* self = reinterpret_cast<Win32MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Win32MainWindow*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    // Must be set before Handle runs, because OnInitDialog reaches the controls through this
    // handle.
    self->window_ = window;
  }
  return self != nullptr ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR Win32MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // One object serves as both the window port and the controls; it is attached first so that
      // the initialisation can use them.
      procedure_.Attach(this, this);
      procedure_.OnInitDialog();
      return FALSE;  // the focus stays where the initialisation put it
    case WM_COMMAND:
      // Clicks, Enter (the default button) and Escape (IDCANCEL); the edits'
      // notifications are not commands of the window.
      if (HIWORD(wParam) == BN_CLICKED) procedure_.OnCommand(LOWORD(wParam));
      return TRUE;
    case WM_CLOSE:
      // Closing takes the same path as Escape, so the dialog stays open until the procedure calls
      // EndDialog.
      procedure_.OnCommand(IDCANCEL);
      return TRUE;
    case WM_PAINT:
      return PaintMinimised() ? TRUE : FALSE;
    case WM_NCDESTROY:
      window_ = nullptr;  // later posts fail instead of reaching a reused handle
      return FALSE;
    case WM_QUERYDRAGICON:
      // For this message the dialog manager passes the returned value on as the result itself, so
      // the icon handle is returned directly.
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_JOB_DONE:
    case WM_JOB_PROGRESS:
    case WM_CLIENT_RESTART:
      procedure_.OnMessage(message, wParam, lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

// Minimised, the window shows its icon centred in its client area.
bool Win32MainWindow::PaintMinimised() {
  HWND window = window_;
  // Tested before BeginPaint: when the window is not minimised, the update region must stay intact
  // for the default painting.
  if (!IsIconic(window)) return false;
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(window, &client);
  // The 1 rounds an odd gap up: a client 37 wide with a 32 wide icon gives (37 - 32 + 1) / 2 = 3.
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(window, &paint);
  return true;
}

bool Win32MainWindow::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // Read once, so that the null test and the post use the same handle even if the window thread
  // clears it in between.
  HWND window = window_;
  return window != nullptr && PostMessageW(window, message, wParam, lParam) != 0;
}

int Win32MainWindow::ShowMessageBox(std::u16string_view text, unsigned flags) {
  // A box whose flags name no icon gets the one the tool's boxes carry.
  if ((flags & MB_ICONMASK) == 0) {
    flags |= EffectiveIcon(flags) == MessageBoxIcon::kQuestion ? MB_ICONQUESTION : MB_ICONWARNING;
  }
  const std::wstring body = WideOf(text);
  const std::wstring title = WideOf(MessageBoxTitle());
  const int answer = MessageBoxW(window_, body.c_str(), title.c_str(), flags);
  return answer == 0 ? IDOK : answer;
}

bool Win32MainWindow::ShowSaveDialog(const SaveDialogOptions& options, std::u16string* chosenPath) {
  // Both input and output: it carries the suggested name in and the chosen path out.
  std::vector<wchar_t> file(kSavePathCapacity, L'\0');
  const std::wstring initial = WideOf(options.initialName);
  // At most 32767 characters are copied, and copy writes no terminator; the last zero of the
  // filled buffer ends the name.
  initial.copy(file.data(), std::min(initial.size(), file.size() - 1));
  // "name\0pattern\0\0"
  std::wstring filter = WideOf(options.filterName);
  filter.push_back(L'\0');
  filter += WideOf(options.filterPattern);
  // Ends the pattern; the NUL that c_str() supplies after it ends the whole list.
  filter.push_back(L'\0');

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window_;
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
  if (options.overwritePrompt) dialog.Flags |= OFN_OVERWRITEPROMPT;
  if (options.keepCurrentDirectory) dialog.Flags |= OFN_NOCHANGEDIR;
  // Cancelling and a failing dialog both give false, with `*chosenPath` left unchanged.
  if (!GetSaveFileNameW(&dialog)) return false;
  *chosenPath = U16Of(file.data());
  return true;
}

bool Win32MainWindow::HasControl(int controlId) const { return GetDlgItem(window_, controlId) != nullptr; }

std::u16string Win32MainWindow::GetControlText(int controlId) const {
  HWND control = GetDlgItem(window_, controlId);
  if (control == nullptr) return {};
  const int length = GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(control, buffer.data(), length + 1);
  // The length asked for beforehand may exceed the real one, so the count actually copied bounds
  // the text.
  return U16Of(std::wstring_view(buffer.data(), static_cast<std::size_t>(copied > 0 ? copied : 0)));
}

void Win32MainWindow::SetControlText(int controlId, std::u16string_view text) {
  // An unchanged text is left alone, so that the caret of an edit stays
  // where the user put it.
  HWND control = GetDlgItem(window_, controlId);
  if (control == nullptr || GetControlText(controlId) == text) return;
  SetWindowTextW(control, WideOf(text).c_str());
}

int Win32MainWindow::GetCheck(int controlId) const {
  // An indeterminate box counts as 0, like an unchecked one.
  return IsDlgButtonChecked(window_, controlId) == BST_CHECKED ? 1 : 0;
}

void Win32MainWindow::SetCheck(int controlId, int state) {
  CheckDlgButton(window_, controlId, state != 0 ? BST_CHECKED : BST_UNCHECKED);
}

void Win32MainWindow::EnableControl(int controlId, bool enable) {
  HWND control = GetDlgItem(window_, controlId);
  if (control == nullptr) return;
  // A disabled control loses the focus, and with no focus at all the
  // dialog gets no keys: Escape must still close it while a job runs. The
  // dialog keeps the focus meanwhile and hands it back afterwards.
  if (!enable && GetFocus() == control) {
    // When several controls are disabled in a row, only the focused one is remembered: after it
    // the dialog holds the focus, so the later ones fail this test.
    focusBeforeDisable_ = controlId;
    SetFocus(window_);
  }
  // Comes before the focus is handed back, since a disabled window cannot take it.
  EnableWindow(control, enable ? TRUE : FALSE);
  if (enable && controlId == focusBeforeDisable_) {
    focusBeforeDisable_ = 0;
    // If the user has meanwhile moved to another control, the focus stays there.
    if (GetFocus() == window_ || GetFocus() == nullptr) {
      // Unlike a plain SetFocus, this also keeps the dialog's default button in step; TRUE says
      // that wParam is a control handle.
      SendMessageW(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    }
  }
}

void Win32MainWindow::SetFocusTo(int controlId) {
  if (HWND control = GetDlgItem(window_, controlId)) SetFocus(control);
}

void Win32MainWindow::SetTitle(std::u16string_view title) { SetWindowTextW(window_, WideOf(title).c_str()); }

void Win32MainWindow::SetIcons() {
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
}

void Win32MainWindow::SetProgressRange(int controlId, int minimum, int maximum) {
  // Both limits travel as 16-bit words, the minimum in the low one: 0 and 100 become 0x00640000.
  SendDlgItemMessageW(window_, controlId, PBM_SETRANGE, 0, MAKELPARAM(minimum, maximum));
}

void Win32MainWindow::SetProgressPos(int controlId, int position) {
  SendDlgItemMessageW(window_, controlId, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32MainWindow::MoveCaretToEnd(int controlId) {
  HWND control = GetDlgItem(window_, controlId);
  if (control == nullptr) return;
  const int length = GetWindowTextLengthW(control);
  // Equal start and end make an empty selection, which is the caret; it does not scroll, hence the
  // second message.
  SendMessageW(control, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  SendMessageW(control, EM_SCROLLCARET, 0, 0);
}

// The `::` picks the system function instead of this method. The dialog closes only after the
// current message has been handled.
void Win32MainWindow::EndDialog(int result) { ::EndDialog(window_, result); }

int Win32DialogHost::RunModal(DialogProcedure& procedure) {
  // Never destroyed: a job thread may still post to it until the process
  // ends, right after this returns.
  auto* window = new Win32MainWindow(procedure);
  window->Run();
  return 0;
}

}  // namespace platform
