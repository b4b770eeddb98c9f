// The small window toolkit: the controls the main window is made of, in raw Win32 (ANSI calls,
// the classic look). Every control wraps one window; containers (the form, panels, the group
// box) paint their own background and route their children's notifications back to the
// child objects, found through the GWLP_USERDATA slot of each child window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Handles.h"

namespace vigilon::ui {

// A colour slot that holds no colour: the control then takes its parent's.
constexpr COLORREF kNoColor = CLR_INVALID;

// Character height in pixels at 96 dots per inch, as CreateFontA takes it (negative height).
struct FontSpec {
  std::string Face = "Tahoma";
  int PixelHeight = 11;
  bool Bold = false;
};

struct Bounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

class Container;

class Control {
 public:
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  virtual ~Control();

  HWND Handle() const { return handle_.get(); }
  Container* Parent() const { return parent_; }

  // Place and size relative to the parent's client area.
  Bounds GetBounds() const;
  int Left() const { return GetBounds().Left; }
  int Top() const { return GetBounds().Top; }
  int Width() const { return GetBounds().Width; }
  int Height() const { return GetBounds().Height; }
  void SetBounds(const Bounds& bounds);
  void SetLeft(int left);
  void SetTop(int top);

  bool Visible() const;
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  void SetFocus();

  // Background: the control's own colour, or its parent's when it has none.
  void SetColor(COLORREF color);
  COLORREF Color() const;
  // Text colour; kNoColor means the system window text colour.
  void SetFontColor(COLORREF color);
  COLORREF FontColor() const;
  // A control without a font of its own uses its parent's, and so on up to the form.
  void SetFont(const FontSpec& font);
  HFONT Font() const;

  // The parent asks for the colours of a child it is about to paint (WM_CTLCOLOR*).
  virtual HBRUSH PrepareColors(HDC dc);
  // A notification the child sent to its parent (WM_COMMAND's code).
  virtual void OnCommand(WORD) {}
  // Whether the control takes Enter or Escape itself (the read-only memo does).
  virtual bool WantsDialogKey(WPARAM key);

  // Child controls look themselves up from their window handle.
  static Control* FromHandle(HWND window);

 protected:
  explicit Control(Container* parent) : parent_(parent) {}
  // Creates the window and ties it to this object; the font is applied at once.
  void CreateHandle(DWORD exStyle, const char* className, const char* text, DWORD style,
                    const Bounds& bounds, HWND parentWindow, HMENU id = nullptr);
  // Our own classes (form, panels, shape, group box) route their messages here.
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static void RegisterOwnClass(const char* className, UINT classStyle = 0, HICON icon = nullptr);
  HBRUSH BackgroundBrush();
  // Called when the font changes, so that self-sizing controls can measure again.
  virtual void FontChanged() {}
  void ApplyFont();

  UniqueWindow handle_;

 private:
  Container* parent_;
  COLORREF color_ = kNoColor;
  COLORREF fontColor_ = kNoColor;
  UniqueGdiObject font_;
  UniqueGdiObject brush_;
  COLORREF brushColor_ = kNoColor;
};

// A control that holds others: it paints its background and answers for its children.
class Container : public Control {
 protected:
  using Control::Control;
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Fills the client area with the background colour.
  void PaintBackground(HDC dc);
  // Children that fill the client area follow its size.
  void ResizeFillingChildren();
};

// A panel without bevel.
class Panel final : public Container {
 public:
  Panel(Container& parent, const Bounds& bounds);
  // The panel takes the whole client area of its parent, now and whenever that changes.
  void SetFillParent(bool fill);
  bool FillsParent() const { return fillParent_; }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  bool fillParent_ = false;
};

// A group box without caption: an etched frame on the box's own background.
class GroupBox final : public Container {
 public:
  GroupBox(Container& parent, const Bounds& bounds);

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// A label sizes itself to its caption. As with Windows static text, "&" marks a mnemonic
// (not shown, next character underlined) and "&&" shows one "&".
class Label final : public Control {
 public:
  Label(Container& parent, int left, int top, const std::string& caption,
        const FontSpec* font = nullptr);
  void SetCaption(const std::string& caption);
  std::string Caption() const { return caption_; }

 protected:
  void FontChanged() override { AutoSize(); }

 private:
  void AutoSize();
  std::string caption_;
};

// A read-only, multi-line text box with a vertical scroll bar; long lines wrap.
class Memo final : public Control {
 public:
  Memo(Container& parent, const Bounds& bounds);
  void Clear();
  // Each line ends with CR LF, as the lines of a memo do. Lines appended together go in at
  // once: one at a time, a long text would take the control minutes to lay out again and again.
  void AppendLines(const std::vector<std::string>& lines);
  std::string Text() const;
};

class Button final : public Control {
 public:
  Button(Container& parent, const Bounds& bounds, const std::string& caption);
  std::function<void()> OnClick;
  // As a click by the user would.
  void Click();
  void OnCommand(WORD code) override;
  // Push buttons keep the system's colours.
  HBRUSH PrepareColors(HDC) override { return nullptr; }
  void SetDefault(bool isDefault);
};

class CheckBox final : public Control {
 public:
  CheckBox(Container& parent, const Bounds& bounds, const std::string& caption);
  bool Checked() const;
  // A change made by the program raises OnClick too, as one made by the user does.
  void SetChecked(bool checked);
  std::function<void()> OnClick;
  void OnCommand(WORD code) override;
};

// An image that holds an icon, drawn at its own size.
class Image final : public Control {
 public:
  Image(Container& parent, const Bounds& bounds, UniqueIcon icon);
  HICON Icon() const { return icon_.get(); }

 private:
  UniqueIcon icon_;
};

// A rounded rectangle: white fill, one-pixel black outline, the corner ellipse a quarter of
// the shorter side.
class RoundedShape final : public Control {
 public:
  RoundedShape(Container& parent, const Bounds& bounds);

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// The primary screen, in pixels.
struct Screen {
  static int Width() { return GetSystemMetrics(SM_CXSCREEN); }
  static int Height() { return GetSystemMetrics(SM_CYSCREEN); }
};

}  // namespace vigilon::ui
