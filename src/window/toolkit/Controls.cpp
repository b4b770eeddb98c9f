/*
 * Wraps Win32 windows as controls that find their wrapper from a handle. Each Control stores its
 * own pointer in GWLP_USERDATA: for the toolkit's classes during WM_NCCREATE in the shared
 * WindowProc, and for standard classes right after creation. Containers answer their children's
 * colour and command notifications by looking up the child through FromHandle and letting it
 * choose colours or react. Colour and font fall back through parent_ up to a system default while
 * unset. Panels marked to fill their parent are resized on each WM_SIZE of that parent.
 */
#include "window/toolkit/Controls.h"

#include <vector>

namespace vigilon::ui {
namespace {

constexpr char kPanelClass[] = "VigilonPanel";
constexpr char kGroupBoxClass[] = "VigilonGroupBox";
constexpr char kShapeClass[] = "VigilonShape";

// A label with an empty caption keeps the height of one line.
constexpr char kEmptyCaptionMeasure[] = " ";

constexpr DWORD kChildStyle = WS_CHILD | WS_VISIBLE;

}  // namespace

// When the parent window has already destroyed this child, the handle is released instead of being
// destroyed.
Control::~Control() {
  // A child control goes with its parent window: nothing is left to destroy then.
  if (handle_ && !IsWindow(handle_.get())) handle_.release();
}

// A window with nothing stored gives null.
Control* Control::FromHandle(HWND window) {
  if (!window) return nullptr;
  return reinterpret_cast<Control*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// Registered once per process and name; later calls find the class and return.
void Control::RegisterOwnClass(const char* className, UINT classStyle, HICON icon) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA existing{};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExA(instance, className, &existing)) return;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.style = classStyle;
  wc.lpfnWndProc = &Control::WindowProc;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.lpszClassName = className;
  RegisterClassExA(&wc);
}

// Toolkit classes get their handle here, before CreateWindowExA returns.
LRESULT CALLBACK Control::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    auto* self = static_cast<Control*>(create->lpCreateParams);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Handlers run during creation already, and they need the handle.
    self->handle_.reset(window);
  }
  Control* self = FromHandle(window);
  if (!self) return DefWindowProcA(window, message, wParam, lParam);
  // The wrapper still sees WM_NCDESTROY before the link is cut.
  if (message == WM_NCDESTROY) {
    LRESULT result = self->HandleMessage(message, wParam, lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    // The window is gone: nothing is left to destroy.
    self->handle_.release();
    return result;
  }
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT Control::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(Handle(), message, wParam, lParam);
}

// For the toolkit's classes, handle_ already equals window at this point; standard classes never
// see this pointer, so they are linked here. On failure handle_ stays empty.
void Control::CreateHandle(DWORD exStyle, const char* className, const char* text, DWORD style,
                           const Bounds& bounds, HWND parentWindow, HMENU id) {
  HWND window =
      CreateWindowExA(exStyle, className, text, style, bounds.Left, bounds.Top, bounds.Width,
                      bounds.Height, parentWindow, id, GetModuleHandleA(nullptr), this);
  if (!window) return;
  if (handle_.get() != window) {
    // Standard controls (static, button, edit) leave GWLP_USERDATA to the application.
    handle_.reset(window);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ApplyFont();
}

// For a child at screen point (100,200), inside a parent whose client origin is at (90,150), the
// result is Left 10 and Top 50.
Bounds Control::GetBounds() const {
  RECT rect{};
  GetWindowRect(Handle(), &rect);
  HWND parent = GetParent(Handle());
  // A top-level window has its owner as parent here: its place stays in screen coordinates.
  if (parent && (GetWindowLongPtrA(Handle(), GWL_STYLE) & WS_CHILD)) {
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  }
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

void Control::SetBounds(const Bounds& bounds) {
  SetWindowPos(Handle(), nullptr, bounds.Left, bounds.Top, bounds.Width, bounds.Height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void Control::SetLeft(int left) {
  Bounds bounds = GetBounds();
  bounds.Left = left;
  SetBounds(bounds);
}

void Control::SetTop(int top) {
  Bounds bounds = GetBounds();
  bounds.Top = top;
  SetBounds(bounds);
}

bool Control::Visible() const {
  return (GetWindowLongPtrA(Handle(), GWL_STYLE) & WS_VISIBLE) != 0;
}

// SW_SHOWNA shows the window without activating it.
void Control::SetVisible(bool visible) {
  ShowWindow(Handle(), visible ? SW_SHOWNA : SW_HIDE);
}

bool Control::Enabled() const {
  return IsWindowEnabled(Handle()) != 0;
}

void Control::SetEnabled(bool enabled) {
  EnableWindow(Handle(), enabled ? TRUE : FALSE);
}

void Control::SetFocus() {
  ::SetFocus(Handle());
}

// RDW_ALLCHILDREN repaints the children too, since children with no colour of their own take this
// one.
void Control::SetColor(COLORREF color) {
  color_ = color;
  if (Handle()) {
    RedrawWindow(Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
}

// Own colour first, then the parent's chain, then the button-face colour.
COLORREF Control::Color() const {
  if (color_ != kNoColor) return color_;
  if (parent_) return parent_->Color();
  return GetSysColor(COLOR_BTNFACE);
}

void Control::SetFontColor(COLORREF color) {
  fontColor_ = color;
  if (Handle()) InvalidateRect(Handle(), nullptr, TRUE);
}

COLORREF Control::FontColor() const {
  return fontColor_ != kNoColor ? fontColor_ : GetSysColor(COLOR_WINDOWTEXT);
}

// A negative height asks for the character height in pixels, so 16 becomes -16.
void Control::SetFont(const FontSpec& font) {
  font_.reset(CreateFontA(-font.PixelHeight, 0, 0, 0, font.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                          FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                          DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, font.Face.c_str()));
  ApplyFont();
}

// The lookup runs at ApplyFont time, so a font set on a parent later is not pushed to children
// that already exist.
HFONT Control::Font() const {
  if (font_) return static_cast<HFONT>(font_.get());
  if (parent_) return parent_->Font();
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void Control::ApplyFont() {
  if (!Handle()) return;
  SendMessageA(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(Font()), TRUE);
  FontChanged();
}

// The brush is rebuilt only when the resolved colour differs from the cached one, for example
// after a parent changes colour.
HBRUSH Control::BackgroundBrush() {
  COLORREF color = Color();
  if (!brush_ || brushColor_ != color) {
    brush_.reset(CreateSolidBrush(color));
    brushColor_ = color;
  }
  return static_cast<HBRUSH>(brush_.get());
}

HBRUSH Control::PrepareColors(HDC dc) {
  SetTextColor(dc, FontColor());
  SetBkColor(dc, Color());
  return BackgroundBrush();
}

bool Control::WantsDialogKey(WPARAM key) {
  // No message is passed along: an edit control given one switches to a dialog mode in which
  // it would post WM_CLOSE to its parent on Escape.
  LRESULT code = SendMessageA(Handle(), WM_GETDLGCODE, key, 0);
  // DLGC_WANTMESSAGE claims any key. Otherwise Tab needs DLGC_WANTTAB, and Enter or Escape need
  // DLGC_WANTALLKEYS.
  if (code & DLGC_WANTMESSAGE) return true;
  if (key == VK_TAB) return (code & DLGC_WANTTAB) != 0;
  return (code & DLGC_WANTALLKEYS) != 0;
}

// Container

LRESULT Container::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // A child that is not a wrapper, or that gives no brush, falls through to DefWindowProcA.
  // Returning 1 from WM_ERASEBKGND marks the background as erased.
  switch (message) {
    case WM_ERASEBKGND:
      PaintBackground(reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      if (Control* child = FromHandle(reinterpret_cast<HWND>(lParam))) {
        if (HBRUSH brush = child->PrepareColors(reinterpret_cast<HDC>(wParam))) {
          return reinterpret_cast<LRESULT>(brush);
        }
      }
      break;
    case WM_COMMAND:
      if (Control* child = FromHandle(reinterpret_cast<HWND>(lParam))) {
        child->OnCommand(HIWORD(wParam));
        return 0;
      }
      break;
    // Fills the panels after the resize, then still passes the message on.
    case WM_SIZE:
      ResizeFillingChildren();
      break;
    default:
      break;
  }
  return Control::HandleMessage(message, wParam, lParam);
}

void Container::PaintBackground(HDC dc) {
  RECT rect{};
  GetClientRect(Handle(), &rect);
  FillRect(dc, &rect, BackgroundBrush());
}

// Only direct children that are Panels marked to fill are touched; dynamic_cast gives null for any
// other control.
void Container::ResizeFillingChildren() {
  RECT client{};
  GetClientRect(Handle(), &client);
  for (HWND child = GetWindow(Handle(), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    auto* panel = dynamic_cast<Panel*>(FromHandle(child));
    if (panel && panel->FillsParent()) panel->SetBounds({0, 0, client.right, client.bottom});
  }
}

// Panel

Panel::Panel(Container& parent, const Bounds& bounds) : Container(&parent) {
  // WS_EX_CONTROLPARENT lets GetNextDlgTabItem step into the panel's children; WS_CLIPCHILDREN
  // keeps the background fill off them.
  RegisterOwnClass(kPanelClass);
  CreateHandle(WS_EX_CONTROLPARENT, kPanelClass, "", kChildStyle | WS_CLIPCHILDREN, bounds,
               parent.Handle());
}

// The size applies at once and again on each later WM_SIZE of the parent; false keeps the current
// bounds.
void Panel::SetFillParent(bool fill) {
  fillParent_ = fill;
  if (!fill) return;
  RECT client{};
  GetClientRect(GetParent(Handle()), &client);
  SetBounds({0, 0, client.right, client.bottom});
}

LRESULT Panel::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // A panel is never closed on its own: it goes with its form.
  if (message == WM_CLOSE) return 0;
  return Container::HandleMessage(message, wParam, lParam);
}

// GroupBox

GroupBox::GroupBox(Container& parent, const Bounds& bounds) : Container(&parent) {
  RegisterOwnClass(kGroupBoxClass);
  CreateHandle(WS_EX_CONTROLPARENT, kGroupBoxClass, "", kChildStyle | WS_CLIPCHILDREN, bounds,
               parent.Handle());
}

// With a text height of 13, the frame's top is 13/2 - 1 = 5.
LRESULT GroupBox::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) return 0;
  if (message != WM_PAINT) return Container::HandleMessage(message, wParam, lParam);
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(Handle(), &paint);
  // The frame's top line runs through the middle of where a caption would stand.
  HGDIOBJ oldFont = SelectObject(dc, Font());
  SIZE text{};
  GetTextExtentPoint32A(dc, "0", 1, &text);
  SelectObject(dc, oldFont);
  RECT frame{};
  GetClientRect(Handle(), &frame);
  frame.top = text.cy / 2 - 1;
  DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
  EndPaint(Handle(), &paint);
  return 0;
}

// Label

Label::Label(Container& parent, int left, int top, const std::string& caption, const FontSpec* font)
    : Control(&parent), caption_(caption) {
  // Made at zero size; AutoSize then fits it to its caption. SS_LEFTNOWORDWRAP keeps the text on
  // one line.
  CreateHandle(0, "STATIC", caption.c_str(), kChildStyle | SS_LEFTNOWORDWRAP, {left, top, 0, 0},
               parent.Handle());
  if (font) SetFont(*font);
  AutoSize();
}

void Label::SetCaption(const std::string& caption) {
  caption_ = caption;
  SetWindowTextA(Handle(), caption.c_str());
  AutoSize();
}

void Label::AutoSize() {
  if (!Handle()) return;
  HDC dc = GetDC(Handle());
  HGDIOBJ oldFont = SelectObject(dc, Font());
  RECT rect{};
  const char* text = caption_.empty() ? kEmptyCaptionMeasure : caption_.c_str();
  // Measured as the static control draws it: "&" marks a mnemonic.
  DrawTextA(dc, text, -1, &rect, DT_CALCRECT | DT_EXPANDTABS);
  SelectObject(dc, oldFont);
  ReleaseDC(Handle(), dc);
  // Only the size changes; the label keeps its position.
  SetWindowPos(Handle(), nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(Handle(), nullptr, TRUE);
}

// Memo

Memo::Memo(Container& parent, const Bounds& bounds) : Control(&parent) {
  CreateHandle(WS_EX_CLIENTEDGE, "EDIT", "",
               kChildStyle | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_WANTRETURN |
                   ES_AUTOVSCROLL | ES_LEFT,
               bounds, parent.Handle());
  // The default limit of an edit control (30000 characters) would cut a long alert short.
  SendMessageA(Handle(), EM_LIMITTEXT, 0, 0);
  // A read-only edit asks its parent for colours through WM_CTLCOLORSTATIC. Its own colour keeps
  // it from inheriting the panel's.
  SetColor(GetSysColor(COLOR_WINDOW));
}

void Memo::Clear() {
  SetWindowTextA(Handle(), "");
}

// Each line gets a CR LF, so "a" and "b" become "a\r\nb\r\n". The empty selection at the end puts
// the text after what is already there, and FALSE leaves no undo step.
void Memo::AppendLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  int end = GetWindowTextLengthA(Handle());
  SendMessageA(Handle(), EM_SETSEL, end, end);
  SendMessageA(Handle(), EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

std::string Memo::Text() const {
  int length = GetWindowTextLengthA(Handle());
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  // The count actually copied sets the length, not the earlier estimate.
  int copied = GetWindowTextA(Handle(), buffer.data(), length + 1);
  return std::string(buffer.data(), static_cast<size_t>(copied));
}

// Button

Button::Button(Container& parent, const Bounds& bounds, const std::string& caption)
    : Control(&parent) {
  CreateHandle(0, "BUTTON", caption.c_str(), kChildStyle | WS_TABSTOP | BS_PUSHBUTTON, bounds,
               parent.Handle());
}

void Button::Click() {
  if (OnClick) OnClick();
}

void Button::OnCommand(WORD code) {
  if (code == BN_CLICKED) Click();
}

// TRUE redraws the button with its new border.
void Button::SetDefault(bool isDefault) {
  SendMessageA(Handle(), BM_SETSTYLE, isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

// CheckBox

CheckBox::CheckBox(Container& parent, const Bounds& bounds, const std::string& caption)
    : Control(&parent) {
  CreateHandle(0, "BUTTON", caption.c_str(), kChildStyle | WS_TABSTOP | BS_AUTOCHECKBOX, bounds,
               parent.Handle());
}

bool CheckBox::Checked() const {
  return SendMessageA(Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// An unchanged state calls nothing. A change runs OnClick as a click would, since BM_SETCHECK
// sends no BN_CLICKED.
void CheckBox::SetChecked(bool checked) {
  if (Checked() == checked) return;
  SendMessageA(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  if (OnClick) OnClick();
}

void CheckBox::OnCommand(WORD code) {
  if (code == BN_CLICKED && OnClick) OnClick();
}

// Image

Image::Image(Container& parent, const Bounds& bounds, UniqueIcon icon)
    : Control(&parent), icon_(std::move(icon)) {
  CreateHandle(0, "STATIC", "", kChildStyle | SS_ICON, bounds, parent.Handle());
  SendMessageA(Handle(), STM_SETICON, reinterpret_cast<WPARAM>(icon_.get()), 0);
  // An SS_ICON static resizes itself to its icon, so the given size is set again.
  SetBounds(bounds);
}

// RoundedShape

RoundedShape::RoundedShape(Container& parent, const Bounds& bounds) : Control(&parent) {
  RegisterOwnClass(kShapeClass);
  // Clipped by its siblings and kept beneath them, as a shape drawn on its parent would be.
  CreateHandle(0, kShapeClass, "", kChildStyle | WS_CLIPSIBLINGS, bounds, parent.Handle());
  // HWND_BOTTOM puts the shape beneath its siblings.
  SetWindowPos(Handle(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

LRESULT RoundedShape::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND: {
      RECT rect{};
      GetClientRect(Handle(), &rect);
      FillRect(reinterpret_cast<HDC>(wParam), &rect, BackgroundBrush());
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(Handle(), &paint);
      RECT rect{};
      GetClientRect(Handle(), &rect);
      // A quarter of the shorter side: 489x276 gives a corner of 69. The parent colour filled
      // behind it shows outside the rounded corners.
      int corner = (rect.right < rect.bottom ? rect.right : rect.bottom) / 4;
      HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
      HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
      RoundRect(dc, 0, 0, rect.right, rect.bottom, corner, corner);
      SelectObject(dc, oldPen);
      SelectObject(dc, oldBrush);
      EndPaint(Handle(), &paint);
      return 0;
    }
    default:
      return Control::HandleMessage(message, wParam, lParam);
  }
}

}  // namespace vigilon::ui
