#include "window/toolkit/Form.h"

#include "window/toolkit/Application.h"

namespace vigilon::ui {
namespace {

// The form as designed: a sizeable window with a title bar and its system buttons.
constexpr DWORD kDesignStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kDesignExStyle = WS_EX_CONTROLPARENT;
constexpr DWORD kFrameStyles = WS_OVERLAPPEDWINDOW;
constexpr DWORD kFrameExStyles = WS_EX_WINDOWEDGE | WS_EX_DLGMODALFRAME | WS_EX_CLIENTEDGE;

}  // namespace

Form::Form(Application& app, const FormParams& params) : Container(nullptr), app_(app) {
  RegisterOwnClass(params.ClassName.c_str(), CS_DBLCLKS);
  SetFont(params.Font);
  RECT rect{0, 0, params.ClientWidth, params.ClientHeight};
  AdjustWindowRectEx(&rect, kDesignStyle, FALSE, kDesignExStyle);
  // Owned by the application's hidden window: an owned window has no taskbar button.
  CreateHandle(kDesignExStyle, params.ClassName.c_str(), params.Caption.c_str(), kDesignStyle,
               {0, 0, rect.right - rect.left, rect.bottom - rect.top}, app.Handle());
  app_.FormCreated(*this);
}

Form::~Form() {
  app_.FormDestroyed(*this);
  DestroyHandle();
}

void Form::DestroyHandle() {
  handle_.reset();
}

Form* Form::FromWindow(HWND window) {
  if (!window) return nullptr;
  auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC));
  if (proc != &Control::WindowProc) return nullptr;
  return dynamic_cast<Form*>(FromHandle(window));
}

void Form::SetCaption(const std::string& caption) {
  SetWindowTextA(Handle(), caption.c_str());
}

void Form::SetBorderless() {
  LONG_PTR style = GetWindowLongPtrA(Handle(), GWL_STYLE);
  SetWindowLongPtrA(Handle(), GWL_STYLE, (style & ~static_cast<LONG_PTR>(kFrameStyles)) | WS_POPUP);
  LONG_PTR exStyle = GetWindowLongPtrA(Handle(), GWL_EXSTYLE);
  SetWindowLongPtrA(Handle(), GWL_EXSTYLE, exStyle & ~static_cast<LONG_PTR>(kFrameExStyles));
  SetWindowPos(Handle(), nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Form::SetSize(int width, int height) {
  SetWindowPos(Handle(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Form::SetWindowState(WindowState state) {
  windowState_ = state;
  if (IsWindowVisible(Handle())) {
    ShowWindow(Handle(), state == WindowState::Maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    return;
  }
  // A hidden maximized window keeps the whole screen as its rectangle: made normal, it keeps
  // that rectangle until it is given another, and it shows as it is.
  if (state == WindowState::Normal && IsZoomed(Handle())) {
    LONG_PTR style = GetWindowLongPtrA(Handle(), GWL_STYLE);
    SetWindowLongPtrA(Handle(), GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_MAXIMIZE));
  }
}

void Form::SetStayOnTop(bool onTop) {
  constexpr UINT kZOrderOnly = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  if (!onTop) {
    // A window leaving the topmost band goes just beneath it, but it is never put beneath its
    // owner: with the hidden owner right under it, some systems (Wine) keep it where it is,
    // topmost. The owner, never shown, is as well at the bottom.
    SetWindowPos(app_.Handle(), HWND_BOTTOM, 0, 0, 0, 0, kZOrderOnly);
  }
  SetWindowPos(Handle(), onTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, kZOrderOnly);
}

bool Form::StaysOnTop() const {
  return (GetWindowLongPtrA(Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

void Form::Show() {
  if (IsWindowVisible(Handle())) return;
  OnShow();
  ShowWindow(Handle(), windowState_ == WindowState::Maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
}

void Form::Hide() {
  ShowWindow(Handle(), SW_HIDE);
}

bool Form::CloseQuery() {
  bool canClose = true;
  OnCloseQuery(canClose);
  return canClose;
}

void Form::Close() {
  if (!CloseQuery()) return;
  OnClose();
  if (app_.MainForm() == this) {
    app_.Terminate();
  } else {
    Hide();
  }
}

void Form::BringToFront() {
  if (IsWindowVisible(Handle()) && IsWindowEnabled(Handle())) SetForegroundWindow(Handle());
}

void Form::SetDefaultButton(Button* button) {
  if (defaultButton_) defaultButton_->SetDefault(false);
  defaultButton_ = button;
  if (button) button->SetDefault(true);
}

void Form::SetCancelButton(Button* button) {
  cancelButton_ = button;
}

bool Form::DialogKey(HWND focus, WPARAM key) {
  Button* button = nullptr;
  if (key == VK_RETURN) button = defaultButton_;
  if (key == VK_ESCAPE) button = cancelButton_;
  if (!button) return false;
  Control* focused = FromHandle(focus);
  if (focused && focused != this && focused->WantsDialogKey(key)) return false;
  if (!IsWindowVisible(button->Handle()) || !IsWindowEnabled(button->Handle())) return false;
  button->Click();
  return true;
}

LRESULT Form::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (built_ && OnMessage(message, wParam, lParam, result)) {
    // The end of the session ends the process once the form has had its say.
    if (message == WM_ENDSESSION && wParam) app_.EndSession();
    return result;
  }
  switch (message) {
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if (built_ && !(pos->flags & SWP_NOSIZE)) {
        int width = pos->cx;
        int height = pos->cy;
        bool resize = true;
        OnCanResize(width, height, resize);
        if (resize) {
          pos->cx = width;
          pos->cy = height;
        } else {
          pos->flags |= SWP_NOSIZE;
        }
      }
      break;
    }
    case WM_CLOSE:
      Close();
      return 0;
    case WM_QUERYENDSESSION:
      return CloseQuery() ? TRUE : FALSE;
    case WM_ENDSESSION:
      if (wParam) app_.EndSession();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        lastFocus_ = (focus && IsChild(Handle(), focus)) ? focus : nullptr;
        return 0;
      }
      if (lastFocus_ && IsChild(Handle(), lastFocus_) && IsWindowVisible(lastFocus_) &&
          IsWindowEnabled(lastFocus_)) {
        ::SetFocus(lastFocus_);
        return 0;
      }
      break;
    default:
      break;
  }
  return Container::HandleMessage(message, wParam, lParam);
}

}  // namespace vigilon::ui
