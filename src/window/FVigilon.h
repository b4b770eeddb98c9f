// The program's one window: the full-screen alert face and the small menu face, the tray icon
// and the rules for closing.
#pragma once

#include <windows.h>
// Needs windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "listener/UThreadVigilon.h"
#include "window/toolkit/Application.h"
#include "window/toolkit/Controls.h"
#include "window/toolkit/Form.h"

namespace vigilon {

// 0: closing is not allowed; otherwise the tick count at which it was allowed.
extern uint32_t CloseAllowedTick;
constexpr uint32_t kCloseAllowanceMs = 20000;

constexpr UINT kTrayIconId = 1;
constexpr char kTrayTip[] = "Vigilon";
// The shell's record with the 128-byte tip: 488 bytes in a 32-bit program; the same layout is
// 504 bytes in this 64-bit one, its pointers and handles being wider.
constexpr DWORD kTrayRecordSize = NOTIFYICONDATAA_V2_SIZE;
#ifndef _WIN64
static_assert(kTrayRecordSize == 488, "the shell's 488-byte record");
#endif

constexpr char kAlertCaption[] = "Message d'alerte";
constexpr char kMissingServerName[] = "Nom manquant dans BDR !";
constexpr char kUnloadBoxCaption[] = "Attention";
constexpr char kUnloadBoxText[] =
    "Attention, les alertes ne pourront plus s'afficher si vous d\xE9"
    "chargez ce programme de la m\xE9moire\n\nD\xE9"
    "charger quand m\xEAme ?";

constexpr COLORREF kAlertBackground = RGB(192, 192, 192);
constexpr COLORREF kAlertTextColor = RGB(102, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kMenuBackground = RGB(255, 255, 136);
constexpr COLORREF kMissingNameBackground = RGB(255, 0, 0);

constexpr int kMenuWidth = 200;
constexpr int kMenuHeight = 110;

// What the program takes from the system, and the window tests replace.
struct FormVigilonOptions {
  Clock* clock = &SystemClock();
  // Fills the tray preference and the server name and sets ServerPort; empty: LoadSettings.
  std::function<void(bool& showTrayIcon, std::string& serverName)> loadSettings;
  // Starts the listener; empty: a TThreadVigilon that frees itself.
  std::function<TThreadVigilon*(const std::string& serverName, uint16_t port, HWND window)>
      startListener;
  // The shell's notification-area call; empty: Shell_NotifyIconA.
  std::function<BOOL(DWORD message, NOTIFYICONDATAA* record)> notifyIcon;
};

class TFormVigilon final : public ui::Form {
 public:
  explicit TFormVigilon(ui::Application& app, FormVigilonOptions options = {});
  ~TFormVigilon() override;

  // The controls, as the form is designed.
  ui::Panel PanelAlerte;
  ui::CheckBox CheckBoxVu;
  ui::Button ButtonFermerAlerte;
  ui::GroupBox GroupBoxEnteteAlerte;
  ui::Label Label9;
  ui::Label LabelNomAuteurAlerte;
  ui::Label Label12;
  ui::Label LabelDateAlerte;
  ui::Label Label14;
  ui::Label LabelObjetAlerte;
  ui::Image Image2;
  ui::Memo MemoAlerte;
  ui::Label LabelAlerte;
  ui::RoundedShape Shape1;
  ui::Panel PanelMenu;
  ui::Button ButtonFermer;
  ui::CheckBox CheckBoxQuitter;
  ui::Label Label1;
  ui::Label Label2;
  ui::Label LabelServeur;
  ui::Label Label3;
  ui::Image ImageConnecte;
  ui::Image ImageDeconnecte;

  // Event handlers.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormCloseQuery(bool& canClose);
  void ButtonFermerClick();
  void FormCanResize(int& newWidth, int& newHeight, bool& resize);
  void CheckBoxVuClick();
  void ButtonFermerAlerteClick();

  // Window messages.
  void WMTrayNotify(LPARAM mouseMessage);
  LRESULT WMEndSession();
  void WMAlertText(WPARAM length, LPARAM block);
  void WMLinkUp();
  void WMLinkDown();
  void WMTaskbarCreated();

  void ClearAlertFields();
  void ShowAlertFace();
  void ShowMenuFace();
  void AddTrayIcon();
  void RemoveTrayIcon();
  bool CanCloseNow();
  void HideOnDeactivate();

  const NOTIFYICONDATAA* TrayData() const { return FTrayData.get(); }
  TThreadVigilon* Listener() const { return FListener; }
  bool ShowTrayIcon() const { return FShowTrayIcon; }
  const std::string& ServerName() const { return FServerName; }

 protected:
  void OnShow() override { FormShow(); }
  void OnCanResize(int& newWidth, int& newHeight, bool& resize) override {
    FormCanResize(newWidth, newHeight, resize);
  }
  void OnCloseQuery(bool& canClose) override { FormCloseQuery(canClose); }
  void OnClose() override { FormClose(); }
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  BOOL NotifyIcon(DWORD message, NOTIFYICONDATAA* record);

  std::unique_ptr<NOTIFYICONDATAA> FTrayData;
  // Not owned: the thread frees itself and ends with the process.
  TThreadVigilon* FListener = nullptr;
  bool FShowTrayIcon = false;
  std::string FServerName;

  FormVigilonOptions options_;
  UINT taskbarCreatedMessage_ = 0;
};

// The main window, once the program start has created it.
extern TFormVigilon* FormVigilon;

}  // namespace vigilon
