/*
 * Runs the program's message loop behind a hidden popup window. That window's procedure routes to
 * HandleMessage, which turns deactivation of the whole application into OnDeactivate and a
 * confirmed session end into EndSession. Run and ProcessMessages both send each message through
 * Dispatch, which first lets IsFormKey use Tab, Enter and Escape for the form at the window's
 * root. The first form to report itself becomes the main form.
 */
#include "window/toolkit/Application.h"

#include "window/toolkit/Form.h"

namespace vigilon::ui {
namespace {

constexpr char kApplicationClass[] = "VigilonApplication";
constexpr char kApplicationCaption[] = "Vigilon";
constexpr UINT kProcessExitCode = 0;

// GetKeyState sets the sign bit while the key is down, so a negative value means held.
bool ModifierDown() {
  return GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0;
}

}  // namespace

// The class is registered only once per instance; a later Application finds it and skips
// registration.
Application::Application(HINSTANCE instance) : instance_(instance) {
  WNDCLASSEXA existing{};
  existing.cbSize = sizeof(existing);
  if (!GetClassInfoExA(instance, kApplicationClass, &existing)) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Application::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kApplicationClass;
    RegisterClassExA(&wc);
  }
  // Never shown: it only owns the forms and hears the application's activation.
  CreateWindowExA(0, kApplicationClass, kApplicationCaption, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                  instance, this);
}

Application::~Application() = default;

// Messages before WM_NCCREATE find no pointer stored and go to DefWindowProcA.
LRESULT CALLBACK Application::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    auto* self = static_cast<Application*>(create->lpCreateParams);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->handle_.reset(window);
  }
  auto* self = reinterpret_cast<Application*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (!self) return DefWindowProcA(window, message, wParam, lParam);
  // The link is cut and the handle released rather than destroyed, because the window is already
  // on its way out.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    self->handle_.release();
    return DefWindowProcA(window, message, wParam, lParam);
  }
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT Application::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ACTIVATEAPP:
      // Sent to every top-level window of the thread, this hidden one included.
      if (!wParam && OnDeactivate) OnDeactivate();
      return 0;
    case WM_ENDSESSION:
      if (wParam) EndSession();
      return 0;
    // Swallowed, so a close request never destroys the hidden window.
    case WM_CLOSE:
      return 0;
    default:
      return DefWindowProcA(Handle(), message, wParam, lParam);
  }
}

void Application::FormCreated(Form& form) {
  if (!mainForm_) mainForm_ = &form;
}

void Application::FormDestroyed(Form& form) {
  if (mainForm_ == &form) mainForm_ = nullptr;
}

// GetMessageA gives 0 on WM_QUIT and -1 on error; either one ends the loop.
void Application::Run() {
  MSG msg{};
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
  terminated_ = true;
}

// A WM_QUIT taken here is consumed and not passed on, so terminated_ is what records it.
bool Application::ProcessMessages() {
  MSG msg{};
  while (!terminated_ && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminated_ = true;
      break;
    }
    Dispatch(msg);
  }
  return !terminated_;
}

// Run ends once the posted WM_QUIT is taken from the queue.
void Application::Terminate() {
  PostQuitMessage(0);
}

void Application::EndSession() {
  if (OnSessionEnd) {
    OnSessionEnd();
    return;
  }
  ExitProcess(kProcessExitCode);
}

void Application::Dispatch(MSG& msg) {
  if (IsFormKey(msg)) return;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

// Enter and Escape go to the form's DialogKey unless Shift, Ctrl or Alt is held. Tab moves the
// focus unless the focused control asks for Tab itself, and Shift+Tab moves it backwards. Tab is
// used up even when there is no next item.
bool Application::IsFormKey(const MSG& msg) {
  if (msg.message != WM_KEYDOWN) return false;
  WPARAM key = msg.wParam;
  if (key != VK_TAB && key != VK_RETURN && key != VK_ESCAPE) return false;
  // GA_ROOT climbs from a control nested in a panel up to the top-level form.
  Form* form = Form::FromWindow(GetAncestor(msg.hwnd, GA_ROOT));
  if (!form) return false;
  if (key != VK_TAB) return !ModifierDown() && form->DialogKey(msg.hwnd, key);
  Control* focused = Control::FromHandle(msg.hwnd);
  if (msg.hwnd != form->Handle() && focused && focused->WantsDialogKey(key)) return false;
  HWND from = msg.hwnd == form->Handle() ? nullptr : msg.hwnd;
  HWND next = GetNextDlgTabItem(form->Handle(), from, GetKeyState(VK_SHIFT) < 0);
  if (next) SetFocus(next);
  return true;
}

}  // namespace vigilon::ui
