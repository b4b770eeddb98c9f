// The form: a top-level window owned by the application's hidden window (so it has no taskbar
// button), with the events a main window needs: show, can-resize, close query and close,
// end of session, and the default and cancel buttons.
#pragma once

#include <string>

#include "window/toolkit/Controls.h"

namespace vigilon::ui {

class Application;

enum class WindowState { Normal, Maximized };

struct FormParams {
  std::string ClassName = "VigilonForm";
  std::string Caption;
  int ClientWidth = 0;
  int ClientHeight = 0;
  FontSpec Font;
};

class Form : public Container {
 public:
  ~Form() override;

  Application& App() const { return app_; }
  // Destroys the window and its controls now: a derived form does it first thing in its
  // destructor, so that no message reaches it half destroyed.
  void DestroyHandle();

  void SetCaption(const std::string& caption);
  // No frame, no title bar, no system buttons.
  void SetBorderless();
  // The whole window, frame included (the borderless window has none).
  void SetSize(int width, int height);

  // As long as the window is hidden the state is only kept, and Show applies it.
  void SetWindowState(WindowState state);
  WindowState GetWindowState() const { return windowState_; }
  void SetStayOnTop(bool onTop);
  bool StaysOnTop() const;

  // Showing a hidden window runs OnShow first; a shown window is not touched.
  void Show();
  void Hide();
  // Asks the close query; when it passes runs OnClose, and closing the main form ends the
  // application's message loop.
  void Close();
  void BringToFront();

  // Enter and Escape press these buttons while they can be pressed, unless the focused
  // control takes the key itself.
  void SetDefaultButton(Button* button);
  void SetCancelButton(Button* button);
  bool DialogKey(HWND focus, WPARAM key);

  // The form behind a top-level window, or null when the window is not one of ours.
  static Form* FromWindow(HWND window);

 protected:
  Form(Application& app, const FormParams& params);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The derived form says it is whole. Until then the handlers below are not called: its
  // controls are windows made one after the other, and the form hears of each (WM_PARENTNOTIFY)
  // before the members its handlers read are built.
  void Built() { built_ = true; }

  virtual void OnShow() {}
  // Runs before every change of the window's size; may change the proposed size or refuse it.
  virtual void OnCanResize(int& /*newWidth*/, int& /*newHeight*/, bool& /*resize*/) {}
  virtual void OnCloseQuery(bool& /*canClose*/) {}
  virtual void OnClose() {}
  // Messages the derived form handles itself; true when handled, with its result.
  virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/,
                         LRESULT& /*result*/) {
    return false;
  }

 private:
  bool CloseQuery();

  Application& app_;
  WindowState windowState_ = WindowState::Normal;
  Button* defaultButton_ = nullptr;
  Button* cancelButton_ = nullptr;
  // The control that had the focus when the form last lost activation.
  HWND lastFocus_ = nullptr;
  bool built_ = false;
};

}  // namespace vigilon::ui
