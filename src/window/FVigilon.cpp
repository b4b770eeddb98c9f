/*
 * Shows alerts that reach this window as messages, and keeps a tray icon that reflects the link
 * state. Construction builds every control, then FormCreate reads the settings, adds the tray icon
 * and, only when a server name is known, starts the listener with this window's handle. OnMessage
 * routes the private messages. An alert-text message hands over a heap block, which is claimed,
 * parsed with ReadAlertText and shown on the maximised alert face; link messages swap the tray
 * image. Closing needs CloseAllowedTick to be set, by the unload confirmation or by session end,
 * no more than kCloseAllowanceMs before FormCloseQuery runs. The options can replace the clock,
 * the settings read, the listener start and the shell call.
 */
#include "window/FVigilon.h"

#include <cstring>

#include "ResourceIds.h"
#include "base/AlertHandover.h"
#include "system/Settings.h"
#include "window/AlertText.h"

namespace vigilon {

// Set by ButtonFermerClick and WMEndSession; read, and put back to 0 once stale, by CanCloseNow.
uint32_t CloseAllowedTick = 0;
TFormVigilon* FormVigilon = nullptr;

namespace {

constexpr char kFormClass[] = "TFormVigilon";
constexpr char kDesignCaption[] = "Vigilon";
constexpr int kDesignClientWidth = 555;
constexpr int kDesignClientHeight = 445;
constexpr char kTaskbarCreated[] = "TaskbarCreated";

const ui::FontSpec kFormFont{"Tahoma", 11, false};
const ui::FontSpec kTitleFont{"MS Sans Serif", 13, true};
const ui::FontSpec kFieldFont{"MS Sans Serif", 11, true};
const ui::FontSpec kBodyFont{"MS Sans Serif", 16, true};
const ui::FontSpec kMenuTitleFont{"Tahoma", 11, true};

constexpr char kFieldAtDesign[] = "?";
constexpr char kFermer[] = "Fermer";
constexpr char kVersionCaption[] = "Ver 1.0";

// FormCreate later replaces this caption with kAlertCaption.
ui::FormParams DesignParams() {
  ui::FormParams params;
  params.ClassName = kFormClass;
  params.Caption = kDesignCaption;
  params.ClientWidth = kDesignClientWidth;
  params.ClientHeight = kDesignClientHeight;
  params.Font = kFormFont;
  return params;
}

// LoadImageA gives null when the resource cannot be loaded, and that null is what the UniqueIcon
// then holds.
UniqueIcon LoadProgramIcon(int id) {
  return UniqueIcon(static_cast<HICON>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id),
                                                  IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR)));
}

}  // namespace

// Members are built in declaration order, each parent panel or group box before its children, so
// every child finds its parent's handle already made. options_ comes last, but nothing reads it
// before FormCreate.
TFormVigilon::TFormVigilon(ui::Application& app, FormVigilonOptions options)
    : ui::Form(app, DesignParams()),
      PanelAlerte(*this, {8, 35, 537, 314}),
      CheckBoxVu(PanelAlerte, {174, 238, 217, 17}, "J'ai pris connaissance de ce message"),
      ButtonFermerAlerte(PanelAlerte, {235, 261, 75, 25}, kFermer),
      GroupBoxEnteteAlerte(PanelAlerte, {56, 51, 421, 49}),
      Label9(GroupBoxEnteteAlerte, 8, 12, "Envoy\xE9 par"),
      LabelNomAuteurAlerte(GroupBoxEnteteAlerte, 67, 12, kFieldAtDesign, &kFieldFont),
      Label12(GroupBoxEnteteAlerte, 226, 12, "le"),
      LabelDateAlerte(GroupBoxEnteteAlerte, 242, 12, kFieldAtDesign, &kFieldFont),
      Label14(GroupBoxEnteteAlerte, 8, 28, "Objet"),
      LabelObjetAlerte(GroupBoxEnteteAlerte, 40, 28, kFieldAtDesign, &kFieldFont),
      Image2(GroupBoxEnteteAlerte, {381, 11, 32, 32}, LoadProgramIcon(IDI_ALERTE)),
      MemoAlerte(PanelAlerte, {56, 109, 421, 123}),
      LabelAlerte(PanelAlerte, 235, 36, "Alerte", &kTitleFont),
      // Made last of the panel's children: it stays beneath them all.
      Shape1(PanelAlerte, {20, 22, 489, 276}),
      PanelMenu(*this, {31, 339, kMenuWidth, kMenuHeight}),
      ButtonFermer(PanelMenu, {57, 75, 75, 25}, kFermer),
      CheckBoxQuitter(PanelMenu, {18, 52, 150, 17},
                      "D\xE9"
                      "charger ce programme"),
      Label1(PanelMenu, 47, 6, "Vigilon", &kMenuTitleFont),
      Label2(PanelMenu, 18, 30, "Serveur"),
      LabelServeur(PanelMenu, 67, 30, kFieldAtDesign),
      Label3(PanelMenu, 8, 80, kVersionCaption),
      ImageConnecte(*this, {275, 350, 32, 32}, LoadProgramIcon(IDI_CONNECTE)),
      ImageDeconnecte(*this, {313, 350, 32, 32}, LoadProgramIcon(IDI_DECONNECTE)),
      options_(std::move(options)) {
  // The two link icons are never shown here; they serve only as images for the tray icon.
  ImageConnecte.SetVisible(false);
  ImageDeconnecte.SetVisible(false);
  GroupBoxEnteteAlerte.SetColor(kWhite);
  CheckBoxVu.SetColor(kWhite);
  LabelAlerte.SetColor(GetSysColor(COLOR_WINDOW));
  MemoAlerte.SetFont(kBodyFont);
  PanelMenu.SetColor(kMenuBackground);
  // Default and cancel both point at ButtonFermerAlerte, whose click does nothing until CheckBoxVu
  // is ticked.
  SetDefaultButton(&ButtonFermerAlerte);
  SetCancelButton(&ButtonFermerAlerte);

  // The lambdas capture this; the controls are members, so none of them outlives the form.
  CheckBoxVu.OnClick = [this] { CheckBoxVuClick(); };
  ButtonFermerAlerte.OnClick = [this] { ButtonFermerAlerteClick(); };
  ButtonFermer.OnClick = [this] { ButtonFermerClick(); };
  // Looked up at run time, so it cannot be a case label in OnMessage; 0 means the lookup failed,
  // and that branch is then skipped.
  taskbarCreatedMessage_ = RegisterWindowMessageA(kTaskbarCreated);

  Built();
  FormCreate();
}

// The deactivation hook captures this, so it is cleared before the window goes; otherwise the
// application could call into a destroyed form.
TFormVigilon::~TFormVigilon() {
  App().OnDeactivate = nullptr;
  DestroyHandle();
}

// Settings come first: AddTrayIcon reads FShowTrayIcon, and the listener needs FServerName and
// ServerPort.
void TFormVigilon::FormCreate() {
  SetCaption(kAlertCaption);
  App().OnDeactivate = [this] { HideOnDeactivate(); };
  SetBorderless();
  if (options_.loadSettings) {
    options_.loadSettings(FShowTrayIcon, FServerName);
  } else {
    LoadSettings(FShowTrayIcon, FServerName);
  }
  // Without a name the label turns red and no listener starts, but the tray icon is still added so
  // the menu can be reached.
  if (!FServerName.empty()) {
    LabelServeur.SetCaption(FServerName);
  } else {
    LabelServeur.SetCaption(kMissingServerName);
    LabelServeur.SetColor(kMissingNameBackground);
  }
  AddTrayIcon();
  if (FServerName.empty()) return;
  if (options_.startListener) {
    // The listener gets the server name, the port that the settings step set, and this window's
    // handle.
    FListener = options_.startListener(FServerName, ServerPort, Handle());
  } else {
    // Frees itself when its body returns, and ends with the process: nobody deletes it.
    FListener = new TThreadVigilon(FServerName, ServerPort, Handle());
  }
}

// Pins the outer window to the bottom-right corner of the work area. For example, a 1920x1040 work
// area and a 200x110 window give Left 1720 and Top 930. If the work area cannot be read, the
// window stays where it is.
void TFormVigilon::FormShow() {
  RECT workArea{};
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &workArea, 0)) return;
  ui::Bounds bounds = GetBounds();
  bounds.Top = workArea.bottom - bounds.Height;
  bounds.Left = workArea.right - bounds.Width;
  SetBounds(bounds);
}

// The requested size is neither changed nor refused; each resize only recentres PanelAlerte. On a
// 1920x1080 screen, the 537x314 panel gets Left 691 and Top 383.
void TFormVigilon::FormCanResize(int&, int&, bool&) {
  ui::Bounds panel = PanelAlerte.GetBounds();
  // Centred on the screen, not on the client area; never pushed off its top or left edge.
  int left = (ui::Screen::Width() - panel.Width) / 2;
  int top = (ui::Screen::Height() - panel.Height) / 2;
  panel.Left = left < 0 ? 0 : left;
  panel.Top = top < 0 ? 0 : top;
  PanelAlerte.SetBounds(panel);
}

void TFormVigilon::WMAlertText(WPARAM length, LPARAM block) {
  // The length travels in wParam as a signed 32-bit number.
  auto textLength = static_cast<int32_t>(static_cast<uint32_t>(length));
  // A wParam of 0xFFFFFFFF reads as -1 and is dropped here, together with 0.
  if (textLength <= 0) return;
  // Any program can post this notification: a block that the listener did not offer, with this
  // very length, is neither read nor freed, and the notification is dropped as a length of 0 is.
  if (!ClaimAlertBlock(reinterpret_cast<void*>(block), textLength)) return;
  // From here on the block is the window's, whatever happens.
  UniqueHeapBlock text(reinterpret_cast<void*>(block));
  // Cleared first, so a field missing from this text shows empty instead of keeping the previous
  // alert. This also unticks CheckBoxVu and disables the close button.
  ClearAlertFields();
  AlertFields fields = ReadAlertText(static_cast<const uint8_t*>(text.get()), textLength);
  LabelNomAuteurAlerte.SetCaption(fields.Author);
  LabelDateAlerte.SetCaption(fields.Date);
  LabelObjetAlerte.SetCaption(fields.Subject);
  // The memo was emptied above, so the lines of earlier alerts do not pile up.
  MemoAlerte.AppendLines(fields.BodyLines);
  // Released as soon as its fields have been copied into the controls.
  text.reset();
  ShowAlertFace();
}

// SetChecked(false) runs CheckBoxVuClick only when the box was ticked; the explicit disable covers
// the case where it was already clear.
void TFormVigilon::ClearAlertFields() {
  LabelNomAuteurAlerte.SetCaption("");
  LabelDateAlerte.SetCaption("");
  LabelObjetAlerte.SetCaption("");
  MemoAlerte.Clear();
  CheckBoxVu.SetChecked(false);
  ButtonFermerAlerte.SetEnabled(false);
}

// The alert face covers the screen and stays on top. The close button starts disabled, so the user
// must tick CheckBoxVu first.
void TFormVigilon::ShowAlertFace() {
  PanelMenu.SetVisible(false);
  PanelAlerte.SetVisible(true);
  SetWindowState(ui::WindowState::Maximized);
  ButtonFermerAlerte.SetEnabled(false);
  LabelObjetAlerte.SetFontColor(kAlertTextColor);
  MemoAlerte.SetFontColor(kAlertTextColor);
  LabelAlerte.SetFontColor(kAlertTextColor);
  SetStayOnTop(true);
  SetColor(kAlertBackground);
  PanelAlerte.SetColor(kAlertBackground);
  CheckBoxVu.SetColor(kWhite);
  // Focus is set only after Show, while the window is visible.
  Show();
  // The box the user must tick first takes the keyboard.
  CheckBoxVu.SetFocus();
}

// The window leaves the maximised state before it is resized. With the 200-wide menu and the
// 75-wide button, the button's Left is (200-75)/2 = 62.
void TFormVigilon::ShowMenuFace() {
  PanelAlerte.SetVisible(false);
  PanelMenu.SetVisible(true);
  SetWindowState(ui::WindowState::Normal);
  SetSize(kMenuWidth, kMenuHeight);
  ButtonFermer.SetLeft((Width() - ButtonFermer.Width()) / 2);
  PanelMenu.SetFillParent(true);
  SetStayOnTop(false);
  // Cleared each time, so unloading needs a fresh tick on every visit.
  CheckBoxQuitter.SetChecked(false);
  Show();
  BringToFront();
}

// The close button's enabled state follows the tick, both ways.
void TFormVigilon::CheckBoxVuClick() {
  ButtonFermerAlerte.SetEnabled(CheckBoxVu.Checked());
}

// The tick is checked again here, instead of relying on the button's enabled state.
void TFormVigilon::ButtonFermerAlerteClick() {
  if (!CheckBoxVu.Checked()) return;
  AlertSeen = true;
  Hide();
}

// Tray icon and closing rules.

BOOL TFormVigilon::NotifyIcon(DWORD message, NOTIFYICONDATAA* record) {
  // A test hook replaces the shell call when it is set.
  if (options_.notifyIcon) return options_.notifyIcon(message, record);
  return Shell_NotifyIconA(message, record);
}

void TFormVigilon::AddTrayIcon() {
  // With the tray turned off, FTrayData stays null, and every later tray call returns at once.
  if (!FShowTrayIcon) return;
  // Value-initialised: every member the table does not name stays zero.
  FTrayData = std::make_unique<NOTIFYICONDATAA>();
  FTrayData->cbSize = kTrayRecordSize;
  FTrayData->hWnd = Handle();
  FTrayData->uID = kTrayIconId;
  FTrayData->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  FTrayData->uCallbackMessage = WM_TRAY_NOTIFY;
  FTrayData->hIcon = ImageDeconnecte.Icon();
  // sizeof includes the terminating zero, so the tip is copied already ended.
  std::memcpy(FTrayData->szTip, kTrayTip, sizeof(kTrayTip));
  // A refusal is not looked at: the record stays, and the icon may come with the shell.
  NotifyIcon(NIM_ADD, FTrayData.get());
}

void TFormVigilon::WMLinkUp() {
  // Only hIcon changes; the other fields stay as they were at NIM_ADD.
  if (!FTrayData) return;
  FTrayData->hIcon = ImageConnecte.Icon();
  NotifyIcon(NIM_MODIFY, FTrayData.get());
}

void TFormVigilon::WMLinkDown() {
  if (!FTrayData) return;
  FTrayData->hIcon = ImageDeconnecte.Icon();
  NotifyIcon(NIM_MODIFY, FTrayData.get());
}

void TFormVigilon::WMTaskbarCreated() {
  // A restarted shell has forgotten every icon: without this one the program could no longer
  // be reached, nor unloaded.
  if (!FTrayData) return;
  NotifyIcon(NIM_ADD, FTrayData.get());
}

void TFormVigilon::RemoveTrayIcon() {
  if (!FTrayData) return;
  // Moved out first, so FTrayData is null even while the shell call runs; later link messages then
  // do nothing.
  std::unique_ptr<NOTIFYICONDATAA> record = std::move(FTrayData);
  // The record goes whatever the shell answers: nobody could use it again.
  NotifyIcon(NIM_DELETE, record.get());
}

// No notify-icon version is set, so lParam carries the plain mouse message.
void TFormVigilon::WMTrayNotify(LPARAM mouseMessage) {
  if (mouseMessage == WM_LBUTTONDOWN || mouseMessage == WM_LBUTTONDBLCLK) ShowMenuFace();
}

// Three outcomes: box clear, which hides; No, which hides; Yes, which allows the close and closes.
// MB_DEFBUTTON2 makes No the answer given by Enter.
void TFormVigilon::ButtonFermerClick() {
  if (!CheckBoxQuitter.Checked()) {
    Hide();
    return;
  }
  int answer = MessageBoxA(Handle(), kUnloadBoxText, kUnloadBoxCaption, MB_YESNO | MB_DEFBUTTON2);
  if (answer != IDYES) {
    Hide();
    return;
  }
  // Recorded just before Close, so FormCloseQuery sees an age near 0.
  CloseAllowedTick = options_.clock->TickCount();
  Close();
}

// Allowed at 4294967000 and asked at 500, the age is 796 ms, which is within 20000, so the close
// goes ahead. An older allowance is reset, so a later close needs a new one.
bool TFormVigilon::CanCloseNow() {
  if (CloseAllowedTick == 0) return false;
  // Unsigned: a wrap of the tick counter between the two readings still gives the right age.
  uint32_t age = options_.clock->TickCount() - CloseAllowedTick;
  if (age <= kCloseAllowanceMs) return true;
  CloseAllowedTick = 0;
  return false;
}

void TFormVigilon::FormCloseQuery(bool& canClose) {
  if (!CanCloseNow()) canClose = false;
}

void TFormVigilon::FormClose() {
  RemoveTrayIcon();
}

// Any WM_ENDSESSION, whether the session ends or not, opens the same 20-second allowance, so a
// close sent during shutdown is not refused.
LRESULT TFormVigilon::WMEndSession() {
  CloseAllowedTick = options_.clock->TickCount();
  return 0;
}

// When another program becomes active, the visible face is hidden, whichever face it is.
void TFormVigilon::HideOnDeactivate() {
  if (IsWindowVisible(Handle())) Hide();
}

// true means handled, with result as the reply; false lets the form handle the message as usual.
bool TFormVigilon::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_TRAY_NOTIFY:
      WMTrayNotify(lParam);
      return true;
    case WM_ALERT_TEXT:
      WMAlertText(wParam, lParam);
      return true;
    case WM_LINK_UP:
      WMLinkUp();
      return true;
    case WM_LINK_DOWN:
      WMLinkDown();
      return true;
    case WM_ENDSESSION:
      result = WMEndSession();
      return true;
    default:
      if (taskbarCreatedMessage_ != 0 && message == taskbarCreatedMessage_) {
        WMTaskbarCreated();
        return true;
      }
      return false;
  }
}

}  // namespace vigilon
