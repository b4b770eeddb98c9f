#include "app/InstanceGuard.h"

#ifdef _WIN32
#include "base/Handles.h"
#include "system/Names.h"
#include "system/WindowsVersion.h"
#include "window/FVigilon.h"
#include "window/toolkit/Application.h"
#endif

namespace vigilon {

std::string BuildMutexName(bool vistaOrLater, const std::string& loginName) {
  return (vistaOrLater ? kGlobalMutexPrefix : kLocalMutexPrefix) + loginName;
}

#ifdef _WIN32
namespace {
constexpr int kExitCode = 0;
}  // namespace

int RunProgram(HINSTANCE instance) {
  ClassifyWindows();
  const std::string name = BuildMutexName(IsVistaOrLater(), GetLoginName());
  SetLastError(0);
  HANDLE created = CreateMutexA(nullptr, TRUE, name.c_str());
  const DWORD error = GetLastError();
  UniqueKernelHandle mutex(created);
  // Another instance of the same user: end at once, silently. A mutex the system refused to
  // make does not stop the start; the program then runs without the guard.
  if (mutex && error == ERROR_ALREADY_EXISTS) return kExitCode;

  ui::Application app(instance);
  // No taskbar button; the main window is created hidden and shows itself when it has to.
  ShowWindow(app.Handle(), SW_HIDE);
  TFormVigilon form(app);
  FormVigilon = &form;
  app.Run();
  if (mutex) ReleaseMutex(mutex.get());
  FormVigilon = nullptr;
  return kExitCode;
}
#endif

}  // namespace vigilon
