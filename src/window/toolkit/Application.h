// The application object: its own hidden top-level window, which owns the forms (so they get
// no taskbar button) and hears the activation of the application as a whole; the main form;
// the deactivation event; the message loop with its keyboard handling for forms.
#pragma once

#include <functional>

#include "base/Handles.h"

namespace vigilon::ui {

class Form;

class Application {
 public:
  explicit Application(HINSTANCE instance);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  HINSTANCE Instance() const { return instance_; }
  HWND Handle() const { return handle_.get(); }

  // The first form created becomes the main form; closing it ends Run.
  void FormCreated(Form& form);
  void FormDestroyed(Form& form);
  Form* MainForm() const { return mainForm_; }

  // Runs when another program's window becomes active.
  std::function<void()> OnDeactivate;

  // The message loop: returns once the main form has closed (Terminate).
  void Run();
  // Handles every message waiting now, as the loop would; false once the loop has been told to
  // end.
  bool ProcessMessages();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Windows ends the session: the process ends at once (the default), or the hook runs.
  std::function<void()> OnSessionEnd;
  void EndSession();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Tab, Enter and Escape for the form that holds the focus; true when the key was used.
  bool IsFormKey(const MSG& msg);
  void Dispatch(MSG& msg);

  HINSTANCE instance_;
  UniqueWindow handle_;
  Form* mainForm_ = nullptr;
  bool terminated_ = false;
};

}  // namespace vigilon::ui
