// Vigilon.exe's entry.
#include <windows.h>

#include "app/InstanceGuard.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The listener thread is never stopped: the process ends around it, as it would end for the
  // session. Returning to the runtime instead would run the static destructors under its feet.
  ExitProcess(static_cast<UINT>(vigilon::RunProgram(instance)));
}
