// The main window under Wine: its two faces, its states and transitions, the tray icon and the
// closing rules, driven through real window messages, keys and the real message box.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include "WindowFixture.h"
#include "base/AlertHandover.h"
#include "protocol/FrameHeader.h"

namespace vigilon::test {

// Tests the alert program's main form end to end: they send it real window messages, key presses
// and tray icon notifications, then read back its controls, fonts, screen pixels, tray calls and
// close decisions. Create() from the fixture builds the form, and the tests then inspect the
// fixture's lists of listener starts, tray calls and session ends. The helpers here add a bitmap
// dump of the screen, place and font checks, a thread that answers the unload message box, a
// thread that takes the activation away, and a counter of access faults. A loopback TCP peer plays
// the alert server for the real listener thread.
bool ScreenPixels::Save(const std::string& path) const {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof(info);
  info.biWidth = width;
  // A positive height makes a bottom-up bitmap, which is the row order a BMP file stores, so
  // GetDIBits fills the rows in the order they are written out.
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  // Each 24-bit row is padded to a multiple of 4 bytes, as DIB rows must be: a width of 1023 gives
  // 3069 bytes, and (3069 + 3) & ~3 is 3072.
  const int stride = (width * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<size_t>(stride) * height);
  // The screen is copied into a compatible memory bitmap first, because GetDIBits reads a bitmap
  // and not a device context.
  HDC memory = CreateCompatibleDC(dc_);
  HBITMAP bitmap = CreateCompatibleBitmap(dc_, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, dc_, 0, 0, SRCCOPY);
  // The bitmap is put back out of the memory DC before GetDIBits, which wants a bitmap that is not
  // selected into any DC.
  SelectObject(memory, old);
  GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
            DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  // There is no colour table for 24-bit BI_RGB data, so the pixels start right after the two
  // headers.
  file.bfOffBits = sizeof(file) + sizeof(info);
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof(file));
  out.write(reinterpret_cast<const char*>(&info), sizeof(info));
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  // Only the stream state after the three writes decides the result; the GDI calls above are not
  // checked.
  return out.good();
}

namespace {

// Compared exactly against screen pixels, so each must be a colour the display reproduces without
// dithering.
constexpr COLORREF kSilver = RGB(192, 192, 192);
constexpr COLORREF kDarkRed = RGB(102, 0, 0);
constexpr COLORREF kLightYellow = RGB(255, 255, 136);
constexpr COLORREF kRed = RGB(255, 0, 0);

// One control's expected place, checked by ExpectPlaces; a right of -1, as LabelAt gives, means
// the size is not checked.
struct Place {
  const char* name;
  HWND window;
  RECT expected;  // left, top, right, bottom relative to the parent
};

// Left and top are always compared with PlaceOf; width and height only when the expected rect
// carries a size.
void ExpectPlaces(const std::vector<Place>& places) {
  for (const Place& p : places) {
    RECT got = PlaceOf(p.window);
    EXPECT_EQ(got.left, p.expected.left) << p.name;
    EXPECT_EQ(got.top, p.expected.top) << p.name;
    // LabelAt leaves right at -1, so labels skip the size check and only their anchor point is
    // tested.
    if (p.expected.right >= 0) {
      EXPECT_EQ(got.right - got.left, p.expected.right - p.expected.left) << p.name;
      EXPECT_EQ(got.bottom - got.top, p.expected.bottom - p.expected.top) << p.name;
    }
  }
}

// Turns a width and height into a RECT: At(20, 22, 489, 276) gives {20, 22, 509, 298}.
RECT At(int left, int top, int width, int height) {
  return {left, top, left + width, top + height};
}
// A label: its place is fixed, its size follows its caption.
RECT LabelAt(int left, int top) {
  // The -1 in right is the marker ExpectPlaces reads to skip the size comparison.
  return {left, top, -1, -1};
}

// Height is the character height in pixels, given as a positive number and compared with the
// negated lfHeight.
struct FontCase {
  const char* name;
  HWND window;
  const char* face;
  int height;
  bool bold;
};

// An ASSERT failure returns from this helper only, so the cases after a missing font are not
// checked.
void ExpectFonts(const std::vector<FontCase>& cases) {
  for (const FontCase& c : cases) {
    auto font = reinterpret_cast<HFONT>(SendMessageA(c.window, WM_GETFONT, 0, 0));
    LOGFONTA logFont{};
    ASSERT_TRUE(font && GetObjectA(font, sizeof(logFont), &logFont)) << c.name;
    EXPECT_STREQ(logFont.lfFaceName, c.face) << c.name;
    // A negative lfHeight asks for a character height rather than a cell height, so a height of 11
    // must be stored as -11.
    EXPECT_EQ(logFont.lfHeight, -c.height) << c.name;
    // Bold means a weight of at least FW_BOLD; any weight below it counts as normal.
    EXPECT_EQ(logFont.lfWeight >= FW_BOLD, c.bold) << c.name;
  }
}

// Screen coordinates, unlike PlaceOf, so the result can be used to pick pixels out of
// ScreenPixels.
RECT ScreenRectOf(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Answers the unload confirmation box from another thread, as the user would, after reading
// what it says.
class BoxAnswerer {
 public:
  // The main thread is held inside the modal box until it is answered, so the answer has to come
  // from this thread; it polls up to 1000 times, 10 ms apart, before giving up.
  explicit BoxAnswerer(int answer) {
    thread_ = std::thread([this, answer] {
      // found_ stops the loop after the first answer, so a box that stays up for a moment is
      // answered once.
      for (int i = 0; i < 1000 && !found_; ++i) {
        // Looked up by the message box's window class and its title.
        HWND box = FindWindowA("#32770", "Attention");
        // The box can exist before it is shown; reading it then could catch its text before it is
        // set.
        if (!box || !IsWindowVisible(box)) {
          Sleep(10);
          continue;
        }
        char text[512] = {};
        GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
        // These plain fields are written here and read by the test only after Join or the
        // destructor, which orders the accesses.
        text_ = text;
        hasYes_ = GetDlgItem(box, IDYES) != nullptr;
        hasNo_ = GetDlgItem(box, IDNO) != nullptr;
        // The default button wears the default push button style.
        for (int id : {IDYES, IDNO}) {
          LONG_PTR style = GetWindowLongPtrA(GetDlgItem(box, id), GWL_STYLE);
          // The loop leaves defaultId_ at 0 when neither button has the default push button style.
          if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) defaultId_ = id;
        }
        // The owner shows which window the form passed as the box's parent.
        owner_ = GetWindow(box, GW_OWNER);
        found_ = true;
        // Posted rather than sent, so this thread does not wait on the box's thread; the button id
        // in wParam closes the box with that answer.
        PostMessageA(box, WM_COMMAND, answer, 0);
      }
    });
  }
  // Joining here makes the end of a scope wait until the box was answered or the polling gave up.
  ~BoxAnswerer() {
    if (thread_.joinable()) thread_.join();
  }
  // Must be called at most once; the destructor then sees the thread as not joinable and skips the
  // join.
  void Join() { thread_.join(); }

  // Public so the test can read what was found once the thread has finished.
  std::atomic<bool> found_{false};
  std::string text_;
  bool hasYes_ = false;
  bool hasNo_ = false;
  int defaultId_ = 0;
  HWND owner_ = nullptr;

 private:
  std::thread thread_;
};

// Another program's window taking the activation, from a thread of its own.
void ActivateAnotherProgram(const std::function<bool()>& done, const std::function<void()>& pump) {
  // Set by the caller's thread once it stops waiting; the other thread then destroys its window
  // and ends.
  std::atomic<bool> finished{false};
  std::thread other([&] {
    // The window belongs to the other thread, so setting it in the foreground moves the activation
    // away from the form's thread.
    HWND window = CreateWindowExA(0, "STATIC", "another program", WS_POPUP | WS_VISIBLE, 10, 10, 60,
                                  40, nullptr, nullptr, nullptr, nullptr);
    SetForegroundWindow(window);
    // That thread pumps its own queue so its window keeps answering while the activation changes.
    while (!finished) {
      MSG msg{};
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      Sleep(5);
    }
    DestroyWindow(window);
  });
  // Waits up to 500 rounds of 10 ms for done(), pumping the form's messages so it can react to the
  // lost activation.
  for (int i = 0; i < 500 && !done(); ++i) {
    pump();
    Sleep(10);
  }
  finished = true;
  // Joined before returning, because the thread holds a reference to the local flag.
  other.join();
}

// Access violations seen while it is installed, even those that the system swallows (a fault
// inside a window procedure called from CreateWindowEx goes no further on 64-bit Windows).
class AccessFaults {
 public:
  // The 1 puts this handler first in the chain, so it sees each fault before any other handler can
  // deal with it.
  AccessFaults() : handler_(AddVectoredExceptionHandler(1, &Count)) { count_ = 0; }
  ~AccessFaults() { RemoveVectoredExceptionHandler(handler_); }
  int Count() const { return count_; }

 private:
  // Counts and then lets the search go on, so the fault is handled just as it would be without
  // this handler.
  static LONG CALLBACK Count(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) ++count_;
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // A vectored handler is a plain function with no object, so the count is a static that all
  // instances share.
  static inline std::atomic<int> count_{0};
  void* handler_;
};

// The alert server's end of a loopback link, for the real listener thread: it accepts one
// connection, reads and writes frames, and sees the connection close.
class LoopbackPeer {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back.
  LoopbackPeer() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // A backlog of 1 is enough: the test expects a single connection from the listener.
    listen(listening_, 1);
    int length = sizeof(address);
    getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPeer() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(listening_);
    WSACleanup();
  }
  uint16_t Port() const { return port_; }

  // Waits up to the 20-second bound for the listener to connect; false when it does not.
  bool Accept() {
    if (!Readable(listening_)) return false;
    peer_ = accept(listening_, nullptr, nullptr);
    return peer_ != INVALID_SOCKET;
  }
  // Builds one frame, header then block, and sends it in a single call.
  bool Send(int32_t code, const std::string& block) {
    std::vector<uint8_t> frame(kHeaderSize + block.size());
    TDataEntete header;
    header.Magic = FRAME_MAGIC;
    header.Code = code;
    header.Length1 = static_cast<int32_t>(block.size());
    header.Write(frame.data());
    std::memcpy(frame.data() + kHeaderSize, block.data(), block.size());
    const int size = static_cast<int>(frame.size());
    // True only when the whole frame went out in that one call.
    return send(peer_, reinterpret_cast<const char*>(frame.data()), size, 0) == size;
  }
  // Reads frames until one with the code has come; false when none comes in time.
  bool ReadUntil(int32_t code) {
    for (;;) {
      uint8_t bytes[kHeaderSize];
      if (!ReadExact(bytes, sizeof(bytes))) return false;
      const TDataEntete header = TDataEntete::Read(bytes);
      // The body length comes from the header: the frame size it states minus the header's own
      // size.
      std::vector<uint8_t> blocks(static_cast<size_t>(header.FrameSize() - kHeaderSize));
      if (!ReadExact(blocks.data(), blocks.size())) return false;
      if (header.Code == code) return true;
    }
  }
  // Whether the other end closes the connection in time.
  bool Closes() {
    char byte = 0;
    while (Readable(peer_)) {
      if (recv(peer_, &byte, 1, 0) <= 0) return true;
    }
    return false;
  }

 private:
  // A generous bound in real time: only a broken test waits it out.
  static bool Readable(SOCKET s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The 20-second bound in real time, not on the fixture's clock.
    timeval limit{20, 0};
    // The first argument of select is ignored by Winsock, and 1 means this single socket became
    // readable.
    return select(0, &set, nullptr, nullptr, &limit) == 1;
  }
  // recv may return fewer bytes than asked, so this loops until the whole size has come or the
  // link fails.
  bool ReadExact(uint8_t* bytes, size_t size) {
    while (size > 0) {
      if (!Readable(peer_)) return false;
      const int got = recv(peer_, reinterpret_cast<char*>(bytes), static_cast<int>(size), 0);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  // listening_ is open from construction; peer_ stays INVALID_SOCKET until Accept succeeds, which
  // is why the destructor checks it.
  SOCKET listening_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// Creation

TEST_F(WindowTest, StartsHiddenBorderlessAndOwnedByTheHiddenApplicationWindow) {
  // Create() with no argument uses the fixture's default options, whose server name is the one
  // checked below.
  Create();
  EXPECT_FALSE(Visible());
  EXPECT_EQ(TextOf(Window()), "Message d'alerte");
  LONG_PTR style = GetWindowLongPtrA(Window(), GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  // None of the frame, caption or system menu bits may be set, which leaves nothing for the user
  // to close or resize the window with.
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
  EXPECT_FALSE(GetWindowLongPtrA(Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
  // An owned window has no taskbar button; the owner itself is never shown.
  EXPECT_EQ(GetWindow(Window(), GW_OWNER), app_->Handle());
  EXPECT_FALSE(IsWindowVisible(app_->Handle()));
  EXPECT_FALSE(Form().ImageConnecte.Visible());
  EXPECT_FALSE(Form().ImageDeconnecte.Visible());
  EXPECT_EQ(Form().LabelServeur.Caption(), "alertes.tolvane.local");
}

// The controls are windows made one after the other, and the form hears of each
// (WM_PARENTNOTIFY) before its own members are built. Built in memory that reads as that
// message's number wherever it is read, the form must come up whole and touch nothing that is
// not there yet.
TEST_F(WindowTest, HandlesNoMessageBeforeItIsWhole) {
  // The form is built in a vector of 64-bit words, so its alignment must not exceed theirs.
  static_assert(alignof(TFormVigilon) <= alignof(uint64_t), "storage alignment");
  // Both 32-bit halves hold the message number, so a read of a not-yet-built member of either
  // width sees WM_PARENTNOTIFY.
  constexpr uint64_t kParentNotify = uint64_t{WM_PARENTNOTIFY} << 32 | WM_PARENTNOTIFY;
  // The extra word covers the remainder that the division drops.
  std::vector<uint64_t> memory(sizeof(TFormVigilon) / sizeof(uint64_t) + 1, kParentNotify);
  TFormVigilon* form = nullptr;
  {
    // The counter wraps construction only, because a fault inside the window procedure during
    // window creation may never reach the test otherwise.
    AccessFaults faults;
    // Placement new builds the form on top of the prepared memory instead of zeroed or fresh
    // memory.
    form = new (memory.data()) TFormVigilon(*app_, Options());
    EXPECT_EQ(faults.Count(), 0);
  }
  ASSERT_EQ(trayCalls_.size(), 1u);
  EXPECT_EQ(trayCalls_[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(trayCalls_[0].record.hWnd, form->Handle());
  EXPECT_EQ(starts_.size(), 1u);
  // A form built with placement new has to be destroyed by hand; the vector still owns the memory.
  form->~TFormVigilon();
}

TEST_F(WindowTest, StartsTheListenerWithTheServerNamePortAndItsHandle) {
  // The fields are: whether the tray icon is used, the server name and the port, as the
  // hidden-icon test below shows with false.
  Create({true, "alertes.tolvane.local", 6123});
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].serverName, "alertes.tolvane.local");
  EXPECT_EQ(starts_[0].port, 6123);
  EXPECT_EQ(starts_[0].window, Window());
}

TEST_F(WindowTest, AddsTheTrayIconWithTheLinkDownPicture) {
  Create();
  ASSERT_EQ(trayCalls_.size(), 1u);
  const TrayCall& add = trayCalls_[0];
  EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
  // The record with the 128-byte tip, at this program's width.
  EXPECT_EQ(add.record.cbSize, offsetof(NOTIFYICONDATAA, guidItem));
  // The shell reads the 128-byte tip only when the size it is told covers it.
  EXPECT_GE(add.record.cbSize, offsetof(NOTIFYICONDATAA, szTip) + 128);
  EXPECT_EQ(add.record.hWnd, Window());
  EXPECT_EQ(add.record.uID, 1u);
  // The flags and callback message are compared as fixed values the form must send.
  EXPECT_EQ(add.record.uFlags, 7u);
  EXPECT_EQ(add.record.uCallbackMessage, 1025u);
  EXPECT_EQ(add.record.hIcon, Form().ImageDeconnecte.Icon());
  EXPECT_NE(add.record.hIcon, nullptr);
  // The tip is compared over all 128 bytes: the seven letters and then 121 zero bytes.
  EXPECT_EQ(std::string(add.record.szTip, 128), std::string("Vigilon") + std::string(121, '\0'));
  EXPECT_EQ(add.record.dwState, 0u);
  EXPECT_EQ(add.record.szInfo[0], 0);
  ASSERT_NE(Form().TrayData(), nullptr);
}

TEST_F(WindowTest, WithoutAServerNameSaysSoInRedAndStartsNoListener) {
  // An empty server name: the form must not start a listener at all.
  Create({true, "", 5088});
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(Form().Listener(), nullptr);
  EXPECT_EQ(Form().LabelServeur.Caption(), "Nom manquant dans BDR !");
  // The menu face still works.
  TrayClick();
  ASSERT_TRUE(Visible());
  RECT label = ScreenRectOf(Form().LabelServeur.Handle());
  ScreenPixels screen;
  // The label's corner pixel is red, so the red is in the label's background and not in its text.
  EXPECT_EQ(screen.At(label.left, label.top), kRed);
  EXPECT_TRUE(screen.Contains(label, RGB(0, 0, 0))) << "the text keeps its default colour";
}

// The alert face

TEST_F(WindowTest, AlertFaceShowsEveryControlWhereTheDesignPutsIt) {
  Create();
  SendAlert(AlertText("Marie Dupont", "15/12/2024 10:42", "Coupure r\xE9seau",
                      {"Le r\xE9seau sera coup\xE9 ce soir.", "Merci."}));
  ASSERT_TRUE(Visible());
  TFormVigilon& f = Form();
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  ui::Bounds window = ScreenRect();
  EXPECT_TRUE(IsZoomed(Window()));
  EXPECT_EQ(window.Left, 0);
  EXPECT_EQ(window.Top, 0);
  EXPECT_EQ(window.Width, screenWidth);
  EXPECT_EQ(window.Height, screenHeight);
  EXPECT_TRUE(f.StaysOnTop());
  EXPECT_FALSE(f.PanelMenu.Visible());
  EXPECT_TRUE(f.PanelAlerte.Visible());

  // Centred on the screen: 243, 227 on a 1024 x 768 one.
  const int left = (screenWidth - 537) / 2;
  const int top = (screenHeight - 314) / 2;
  // Labels get LabelAt, so only their position is checked while their width follows the caption.
  ExpectPlaces({
      {"PanelAlerte", f.PanelAlerte.Handle(), At(left, top, 537, 314)},
      {"Shape1", f.Shape1.Handle(), At(20, 22, 489, 276)},
      {"LabelAlerte", f.LabelAlerte.Handle(), LabelAt(235, 36)},
      {"CheckBoxVu", f.CheckBoxVu.Handle(), At(174, 238, 217, 17)},
      {"ButtonFermerAlerte", f.ButtonFermerAlerte.Handle(), At(235, 261, 75, 25)},
      {"GroupBoxEnteteAlerte", f.GroupBoxEnteteAlerte.Handle(), At(56, 51, 421, 49)},
      {"Label9", f.Label9.Handle(), LabelAt(8, 12)},
      {"LabelNomAuteurAlerte", f.LabelNomAuteurAlerte.Handle(), LabelAt(67, 12)},
      {"Label12", f.Label12.Handle(), LabelAt(226, 12)},
      {"LabelDateAlerte", f.LabelDateAlerte.Handle(), LabelAt(242, 12)},
      {"Label14", f.Label14.Handle(), LabelAt(8, 28)},
      {"LabelObjetAlerte", f.LabelObjetAlerte.Handle(), LabelAt(40, 28)},
      {"Image2", f.Image2.Handle(), At(381, 11, 32, 32)},
      {"MemoAlerte", f.MemoAlerte.Handle(), At(56, 109, 421, 123)},
  });
  // The header labels are children of the group box, so their places above are relative to it,
  // while the memo's is relative to the panel.
  EXPECT_EQ(GetParent(f.Label9.Handle()), f.GroupBoxEnteteAlerte.Handle());
  EXPECT_EQ(GetParent(f.MemoAlerte.Handle()), f.PanelAlerte.Handle());

  EXPECT_EQ(TextOf(f.LabelAlerte.Handle()), "Alerte");
  EXPECT_EQ(TextOf(f.Label9.Handle()), "Envoy\xE9 par");
  EXPECT_EQ(TextOf(f.Label12.Handle()), "le");
  EXPECT_EQ(TextOf(f.Label14.Handle()), "Objet");
  EXPECT_EQ(TextOf(f.CheckBoxVu.Handle()), "J'ai pris connaissance de ce message");
  EXPECT_EQ(TextOf(f.ButtonFermerAlerte.Handle()), "Fermer");
  EXPECT_EQ(TextOf(f.LabelNomAuteurAlerte.Handle()), "Marie Dupont");
  EXPECT_EQ(TextOf(f.LabelDateAlerte.Handle()), "15/12/2024 10:42");
  EXPECT_EQ(TextOf(f.LabelObjetAlerte.Handle()), "Coupure r\xE9seau");
  // Each body line ends with CRLF in the memo, the last one too.
  EXPECT_EQ(f.MemoAlerte.Text(), "Le r\xE9seau sera coup\xE9 ce soir.\r\nMerci.\r\n");
  EXPECT_FALSE(f.CheckBoxVu.Checked());
  // The close button stays disabled until the box is ticked.
  EXPECT_FALSE(f.ButtonFermerAlerte.Enabled());

  ExpectFonts({
      {"Label9", f.Label9.Handle(), "Tahoma", 11, false},
      {"CheckBoxVu", f.CheckBoxVu.Handle(), "Tahoma", 11, false},
      {"LabelAlerte", f.LabelAlerte.Handle(), "MS Sans Serif", 13, true},
      {"LabelNomAuteurAlerte", f.LabelNomAuteurAlerte.Handle(), "MS Sans Serif", 11, true},
      {"LabelDateAlerte", f.LabelDateAlerte.Handle(), "MS Sans Serif", 11, true},
      {"LabelObjetAlerte", f.LabelObjetAlerte.Handle(), "MS Sans Serif", 11, true},
      {"MemoAlerte", f.MemoAlerte.Handle(), "MS Sans Serif", 16, true},
  });

  // The memo: read-only, a vertical scroll bar only, long lines wrap.
  LONG_PTR memoStyle = GetWindowLongPtrA(f.MemoAlerte.Handle(), GWL_STYLE);
  EXPECT_TRUE(memoStyle & ES_READONLY);
  EXPECT_TRUE(memoStyle & WS_VSCROLL);
  EXPECT_FALSE(memoStyle & (WS_HSCROLL | ES_AUTOHSCROLL));

  // The colours, as they reach the screen.
  ScreenPixels screen;
  // Pixel positions below are offsets from the panel's screen rect.
  RECT panel = ScreenRectOf(f.PanelAlerte.Handle());
  EXPECT_EQ(screen.At(5, 5), kSilver) << "the window";
  EXPECT_EQ(screen.At(panel.left + 3, panel.top + 3), kSilver) << "the panel, outside the shape";
  // At (20, 22) is the shape's top-left corner; the corner is rounded, so the panel's silver shows
  // there.
  EXPECT_EQ(screen.At(panel.left + 20, panel.top + 22), kSilver) << "the shape's rounded corner";
  // At x 20 halfway down, the pixel lies on the shape's left edge, where the outline is drawn.
  EXPECT_EQ(screen.At(panel.left + 20, panel.top + 150), RGB(0, 0, 0)) << "the shape's outline";
  EXPECT_EQ(screen.At(panel.left + 30, panel.top + 150), kWhite) << "inside the shape";
  RECT box = ScreenRectOf(f.GroupBoxEnteteAlerte.Handle());
  EXPECT_EQ(screen.At(box.left + 200, box.top + 40), kWhite) << "the group box";
  RECT check = ScreenRectOf(f.CheckBoxVu.Handle());
  EXPECT_EQ(screen.At(check.right - 2, check.top + 2), kWhite) << "the check box";
  EXPECT_TRUE(screen.Contains(ScreenRectOf(f.LabelAlerte.Handle()), kDarkRed));
  EXPECT_TRUE(screen.Contains(ScreenRectOf(f.LabelObjetAlerte.Handle()), kDarkRed));
  EXPECT_TRUE(screen.Contains(ScreenRectOf(f.MemoAlerte.Handle()), kDarkRed));
  EXPECT_FALSE(screen.Contains(ScreenRectOf(f.LabelNomAuteurAlerte.Handle()), kDarkRed));
  RECT warning = ScreenRectOf(f.Image2.Handle());
  EXPECT_TRUE(screen.Contains(warning, RGB(255, 255, 0))) << "the warning sign";
  EXPECT_TRUE(screen.Contains(warning, kRed));
  // Saved so the face can be looked at after a run; the result is not checked.
  screen.Save("window-alert-face.bmp");
}

// The caption's width in the control's own font, and the face that font is really drawn with.
struct Caption {
  int width;
  std::string face;
};
// The width uses the font the control reports; GetTextFaceA names the face really selected, which
// differs from the one asked for when the system substitutes another.
Caption MeasureCaption(HWND control) {
  const std::string text = TextOf(control);
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &size);
  char face[LF_FACESIZE] = {};
  GetTextFaceA(dc, sizeof(face), face);
  // The old font is put back before the DC is released.
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return {size.cx, face};
}

// Where a check box's caption starts: after the check mark and a gap of half a "0" of its font.
int CheckMarkWidth(HWND box) {
  // The check mark's width comes from the system metric, the gap from the control's own font.
  HDC dc = GetDC(box);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(box, WM_GETFONT, 0, 0)));
  SIZE zero{};
  GetTextExtentPoint32A(dc, "0", 1, &zero);
  SelectObject(dc, old);
  ReleaseDC(box, dc);
  // With a 13-pixel check mark and a 7-pixel "0" this is 13 + 7 / 2 = 16, with integer division.
  return GetSystemMetrics(SM_CXMENUCHECK) + zero.cx / 2;
}

// Every caption whole, as a Windows user sees it: drawn in the fonts the window asks for (the
// test prefix has them, with their Windows metrics), the header's captions end before the next
// control begins, and each check box's caption fits beside its check mark.
TEST_F(WindowTest, EveryCaptionIsShownWhole) {
  Create();
  SendAlert(AlertText("Marie Dupont", "15/12/2024 10:42", "Coupure du r\xE9seau ce soir",
                      {"Le r\xE9seau sera coup\xE9 ce soir."}));
  TFormVigilon& f = Form();
  const struct {
    const char* name;
    HWND control;
    const char* face;
  } faces[] = {
      {"Label9", f.Label9.Handle(), "Tahoma"},
      {"LabelNomAuteurAlerte", f.LabelNomAuteurAlerte.Handle(), "MS Sans Serif"},
      {"LabelAlerte", f.LabelAlerte.Handle(), "MS Sans Serif"},
      {"MemoAlerte", f.MemoAlerte.Handle(), "MS Sans Serif"},
      {"Label1", f.Label1.Handle(), "Tahoma"},
  };
  // A substituted face would have other widths, so the faces are checked before any caption is
  // measured.
  for (const auto& c : faces) EXPECT_EQ(MeasureCaption(c.control).face, c.face) << c.name;

  // Each line of the header in reading order; the warning sign closes both.
  const std::vector<std::vector<ui::Label*>> lines = {
      {&f.Label9, &f.LabelNomAuteurAlerte, &f.Label12, &f.LabelDateAlerte},
      {&f.Label14, &f.LabelObjetAlerte},
      {&f.Label2, &f.LabelServeur},
  };
  // Each label's end, its left plus its measured caption width, must not pass the next control's
  // left.
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      const HWND label = line[i]->Handle();
      const int end = PlaceOf(label).left + MeasureCaption(label).width;
      const bool header = GetParent(label) == f.GroupBoxEnteteAlerte.Handle();
      // After the last label of a header line comes the warning sign; the server line has no
      // control after it and is skipped.
      const HWND next = i + 1 < line.size() ? line[i + 1]->Handle()
                                            : (header ? f.Image2.Handle() : nullptr);
      if (!next) continue;
      EXPECT_LE(end, PlaceOf(next).left) << TextOf(label) << " runs into " << TextOf(next);
    }
  }
  for (ui::CheckBox* box : {&f.CheckBoxVu, &f.CheckBoxQuitter}) {
    const HWND handle = box->Handle();
    // A check box's width must hold the check mark, the gap and the whole caption.
    EXPECT_LE(CheckMarkWidth(handle) + MeasureCaption(handle).width, box->Width())
        << TextOf(handle);
  }
}

TEST_F(WindowTest, ANewAlertReplacesTheOneOnScreenEvenAfterTheBoxWasTicked) {
  Create();
  SendAlert(AlertText("Premier", "lundi", "Un", {"ligne 1", "ligne 2"}));
  // The box is ticked so the test can show that the next alert unticks it and disables the button
  // again.
  Form().CheckBoxVu.SetChecked(true);
  ASSERT_TRUE(Form().ButtonFermerAlerte.Enabled());
  SendAlert(AlertText("Second", "mardi", "Deux", {"autre"}));
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Second");
  EXPECT_EQ(Form().LabelDateAlerte.Caption(), "mardi");
  EXPECT_EQ(Form().LabelObjetAlerte.Caption(), "Deux");
  EXPECT_EQ(Form().MemoAlerte.Text(), "autre\r\n");
  EXPECT_FALSE(Form().CheckBoxVu.Checked());
  EXPECT_FALSE(Form().ButtonFermerAlerte.Enabled());
  EXPECT_TRUE(Visible());
  // Replacing an alert does not count as acknowledging the first one.
  EXPECT_FALSE(AlertSeen);
}

TEST_F(WindowTest, AnAlertWithoutRecognisedLinesShowsEmptyFields) {
  Create();
  SendAlert(AlertText("Premier", "lundi", "Un", {"ligne"}));
  // None of these lines is recognised, so every field must end up empty rather than keep the
  // previous alert's text.
  SendAlert("nothing here\r\nX=neither\r\n");
  EXPECT_TRUE(Visible());
  EXPECT_TRUE(IsZoomed(Window()));
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "");
  EXPECT_EQ(Form().LabelDateAlerte.Caption(), "");
  EXPECT_EQ(Form().LabelObjetAlerte.Caption(), "");
  EXPECT_EQ(Form().MemoAlerte.Text(), "");
  // An empty label keeps the height of a line.
  EXPECT_GT(Form().LabelNomAuteurAlerte.Height(), 0);
}

TEST_F(WindowTest, AnAlertOfLengthZeroOrLessIsDroppedAndItsBlockLeftAlone) {
  Create();
  // Read as 32-bit signed numbers these lengths are 0, -1 and the most negative value, so each is
  // zero or less.
  for (WPARAM length : {WPARAM{0}, WPARAM{0xFFFFFFFF}, WPARAM{0x80000000}}) {
    void* block = AllocHeapBlock(16);
    std::memcpy(block, "[Auteur]\r\nM=x\r\n", 16);
    SendMessageA(Window(), WM_ALERT_TEXT, length, reinterpret_cast<LPARAM>(block));
    // HeapValidate on the block tells whether the form freed it; it must still be a live heap
    // block.
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, block)) << "not freed: " << length;
    // Pumping runs anything the message may have posted before the window is checked.
    Pump();
    EXPECT_FALSE(Visible()) << length;
    // The caption still shows the text it has before any alert was shown.
    EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "?") << length;
    // The form did not take the block, so the test frees it itself.
    FreeHeapBlock(block);
  }
}

// Any program on the desktop can post WM_ALERT_TEXT with any address. Only a block that the
// listener offered, with its length, is read and freed; anything else is dropped as a length of
// 0 is: the window stays as it was and touches no memory.
TEST_F(WindowTest, ForgedAlertNotificationsAreDroppedUnread) {
  Create();
  const std::string text = AlertText("Auteur", "date", "objet", {"corps"});
  const auto length = static_cast<WPARAM>(text.size());
  void* notOffered = AllocHeapBlock(text.size());
  std::memcpy(notOffered, text.data(), text.size());
  void* offered = AllocHeapBlock(text.size());
  std::memcpy(offered, text.data(), text.size());
  // The count before the offer, so that the end of the test can check the offer was taken back.
  const size_t offers = OfferedAlertBlocks();
  // Only this block is offered, and only with the full text length.
  OfferAlertBlock(offered, static_cast<int32_t>(text.size()));
  struct Forgery {
    const char* name;
    WPARAM length;
    LPARAM block;
  };
  const Forgery forgeries[] = {
      {"a heap block that nobody offered", length, reinterpret_cast<LPARAM>(notOffered)},
      {"an offered block with another length", length - 1, reinterpret_cast<LPARAM>(offered)},
      {"no block", length, 0},
      {"a wild pointer", length, 0x10},
      {"an address where nothing is", length, static_cast<LPARAM>(0x7FFFDEAD0000)},
  };
  {
    AccessFaults faults;
    for (const Forgery& f : forgeries) {
      // Posted as another program would post it, so it goes through the queue like a real
      // notification.
      ASSERT_TRUE(PostMessageA(Window(), WM_ALERT_TEXT, f.length, f.block)) << f.name;
      Pump();
      EXPECT_FALSE(Visible()) << f.name;
      EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "?") << f.name;
    }
    // No forgery may lead the form to read memory that faults.
    EXPECT_EQ(faults.Count(), 0);
  }
  // Both blocks must still be valid heap blocks, so the forgeries freed neither of them.
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, notOffered));
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, offered));
  FreeHeapBlock(notOffered);
  // The notification that really carries the offered block still shows it, and takes it.
  PostMessageA(Window(), WM_ALERT_TEXT, length, reinterpret_cast<LPARAM>(offered));
  Pump();
  EXPECT_TRUE(Visible());
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Auteur");
  // The count back where it was shows that the form took the block out of the offers.
  EXPECT_EQ(OfferedAlertBlocks(), offers);
}

// The real listener on a loopback link hands an alert over: shown once, its block taken; the same
// notification posted again, as a program watching the queue could, finds nothing to take.
TEST_F(WindowTest, AnAlertFromTheListenerIsShownAndItsBlockTakenOnce) {
  LoopbackPeer peer;
  TThreadVigilon* listener = nullptr;
  FormVigilonOptions options = Options({true, "127.0.0.1", peer.Port()});
  // The real listener thread is started instead of the fixture's record of starts, so the alert
  // goes through the real link.
  options.startListener = [&listener](const std::string& name, uint16_t port, HWND window) {
    // The product's own thread, which frees itself.
    listener = new TThreadVigilon(name, port, window);
    return listener;
  };
  // Read before the form is built, so the check after showing the alert shows the offer was taken.
  const size_t offers = OfferedAlertBlocks();
  form_ = std::make_unique<TFormVigilon>(*app_, options);
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(peer.Accept());
  // The listener sends its greeting first; the alert is sent only after it has arrived.
  ASSERT_TRUE(peer.ReadUntil(MsgHello));
  const std::string text = AlertText("Marie Dupont", "15/12/2024 10:42", "Coupure", {"Ce soir."});
  ASSERT_TRUE(peer.Send(MsgAlert, text));
  // The notification as the listener posted it, read off the queue before the window takes it.
  MSG posted{};
  // Peeked without removing, up to 2000 rounds of 10 ms, so the notification stays in the queue
  // for Pump while its parameters are kept.
  for (int i = 0; i < 2000; ++i) {
    if (PeekMessageA(&posted, Window(), WM_ALERT_TEXT, WM_ALERT_TEXT, PM_NOREMOVE)) break;
    Sleep(10);
  }
  ASSERT_EQ(posted.message, WM_ALERT_TEXT);
  // The notification carries the text's length in wParam.
  EXPECT_EQ(posted.wParam, text.size());
  Pump();
  ASSERT_TRUE(Visible());
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Marie Dupont");
  EXPECT_EQ(Form().MemoAlerte.Text(), "Ce soir.\r\n");
  EXPECT_EQ(OfferedAlertBlocks(), offers);
  // Acknowledging makes the listener send the frame that ReadUntil waits for below.
  Acknowledge();
  ASSERT_FALSE(Visible());

  // The block of this notification was taken and freed when it was shown, so the repeat must be
  // dropped and the form left as it was.
  ASSERT_TRUE(PostMessageA(Window(), WM_ALERT_TEXT, posted.wParam, posted.lParam));
  Pump();
  EXPECT_FALSE(Visible());
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Marie Dupont");
  ASSERT_TRUE(peer.ReadUntil(MsgAlertSeen));
  // The test does not delete the listener; it ends and frees itself after Terminate.
  listener->Terminate();
  EXPECT_TRUE(peer.Closes());
}

// A notification that cannot be posted (the window is gone): the listener takes its block back
// out of the offers before it frees it, so that no later notification can name it.
TEST_F(WindowTest, TheListenerTakesBackTheBlockOfAPostThatFailed) {
  LoopbackPeer peer;
  // Created and destroyed at once, so the handle names no window and every post to it fails.
  HWND gone = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr);
  ASSERT_TRUE(DestroyWindow(gone));
  const size_t offers = OfferedAlertBlocks();
  auto* listener = new TThreadVigilon("127.0.0.1", peer.Port(), gone);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(peer.ReadUntil(MsgHello));
  ASSERT_TRUE(peer.Send(MsgAlert, AlertText("Auteur", "date", "objet", {"corps"})));
  // Answered only once the alert before it has been handled.
  ASSERT_TRUE(peer.Send(MsgServerPing, ""));
  ASSERT_TRUE(peer.ReadUntil(MsgServerPingAnswer));
  EXPECT_TRUE(AlertPending);
  // After the failed post the listener took the block back, so the number of offers is unchanged.
  EXPECT_EQ(OfferedAlertBlocks(), offers);
  listener->Terminate();
  EXPECT_TRUE(peer.Closes());
}

TEST_F(WindowTest, ALongAlertIsShownWholeAndItsBlockFreed) {
  Create();
  // Past the 30000 characters an edit control takes by default. A block this large has memory
  // of its own, so its release shows: a small one is reused at once by the window's work.
  std::vector<std::string> body(9000, std::string(70, 'x'));
  body.back() = "fin";
  EXPECT_TRUE(SendAlert(AlertText("Auteur", "date", "objet", body)));
  std::string memo = Form().MemoAlerte.Text();
  // 8999 lines of 70 characters plus CRLF are 8999 * 72 = 647928 characters, and "fin\r\n" adds 5:
  // 647933.
  EXPECT_EQ(memo.size(), 8999u * 72u + 5u);
  EXPECT_EQ(memo.substr(memo.size() - 5), "fin\r\n");
}

TEST_F(WindowTest, LabelsTreatAmpersandAsAMnemonicMarker) {
  Create();
  // A single & marks the next letter as the mnemonic and is not drawn, while && is drawn as one &.
  SendAlert(AlertText("R&D && Co", "d", "s", {}));
  HWND label = Form().LabelNomAuteurAlerte.Handle();
  EXPECT_EQ(TextOf(label), "R&D && Co");
  // Sized as shown: "RD & Co", the D underlined.
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0)));
  RECT shown{};
  // The rect starts at 0, so its right side is the drawn width of the caption.
  DrawTextA(dc, "RD & Co", -1, &shown, DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Width(), shown.right);
  // Without SS_NOPREFIX the label itself turns the & into an underline.
  EXPECT_FALSE(GetWindowLongPtrA(label, GWL_STYLE) & SS_NOPREFIX);
}

// Acknowledging

TEST_F(WindowTest, EnterAndEscapeDoNothingUntilTheBoxIsTickedThenAcknowledge) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  ASSERT_TRUE(Visible());
  // Focus starts on the check box, so the user must tick it before anything closes.
  ASSERT_EQ(GetFocus(), Form().CheckBoxVu.Handle());
  // Both keys must be ignored while the box is unticked.
  PressKey(VK_RETURN);
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(AlertSeen);

  // Ticked and unticked again by the user: the button follows.
  SendMessageA(Form().CheckBoxVu.Handle(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_TRUE(Form().CheckBoxVu.Checked());
  EXPECT_TRUE(Form().ButtonFermerAlerte.Enabled());
  SendMessageA(Form().CheckBoxVu.Handle(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_FALSE(Form().ButtonFermerAlerte.Enabled());
  // Focus is put back on the box so that the keys below reach the dialog handling and not the
  // button.
  Form().CheckBoxVu.SetFocus();
  PressKey(VK_RETURN);
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(AlertSeen);

  // The space bar ticks the focused box, and Enter presses "Fermer".
  PressKey(VK_SPACE);
  ASSERT_TRUE(Form().ButtonFermerAlerte.Enabled());
  // Enter presses the close button even though focus is on the box.
  PressKey(VK_RETURN);
  EXPECT_FALSE(Visible());
  EXPECT_TRUE(AlertSeen);
  // The fields stay until the next alert.
  EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Auteur");
  EXPECT_EQ(Form().MemoAlerte.Text(), "corps\r\n");
}

TEST_F(WindowTest, EscapePressesFermerAndTheMemoKeepsBothKeys) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  Form().CheckBoxVu.SetChecked(true);
  // With focus in the memo, the multi-line edit keeps Enter and Escape for itself, so neither
  // reaches the close button.
  Form().MemoAlerte.SetFocus();
  Pump();
  ASSERT_EQ(GetFocus(), Form().MemoAlerte.Handle());
  PressKey(VK_RETURN);
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(AlertSeen);
  Form().CheckBoxVu.SetFocus();
  // Once the box has focus again, Escape closes the alert as the close button would.
  PressKey(VK_ESCAPE);
  EXPECT_FALSE(Visible());
  EXPECT_TRUE(AlertSeen);
}

TEST_F(WindowTest, TabFollowsTheDesignedOrder) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  Form().CheckBoxVu.SetChecked(true);
  Form().CheckBoxVu.SetFocus();
  // Tab goes from the box to the button, then to the memo.
  PressKey(VK_TAB);
  EXPECT_EQ(GetFocus(), Form().ButtonFermerAlerte.Handle());
  PressKey(VK_TAB);
  EXPECT_EQ(GetFocus(), Form().MemoAlerte.Handle());
}

TEST_F(WindowTest, FermerWithoutTheTickDoesNothing) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {}));
  // The handler is called directly, bypassing the disabled button, so it is the handler that must
  // check the tick.
  Form().ButtonFermerAlerteClick();
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(AlertSeen);
}

// The menu face

TEST_F(WindowTest, MenuFaceOpensInTheCornerOfTheWorkArea) {
  Create();
  TrayClick();
  ASSERT_TRUE(Visible());
  TFormVigilon& f = Form();
  RECT work{};
  // The work area leaves out the taskbar, so the menu sits above it.
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
  ui::Bounds window = ScreenRect();
  EXPECT_EQ(window.Width, 200);
  EXPECT_EQ(window.Height, 110);
  // Bottom-right corner of the work area: on a 1024 x 738 one the window is at 824, 628.
  EXPECT_EQ(window.Left, work.right - 200);
  EXPECT_EQ(window.Top, work.bottom - 110);
  EXPECT_FALSE(IsZoomed(Window()));
  EXPECT_FALSE(f.StaysOnTop());
  // The menu face takes the foreground, so losing it later hides the window.
  EXPECT_EQ(GetForegroundWindow(), Window());
  EXPECT_FALSE(f.PanelAlerte.Visible());
  EXPECT_TRUE(f.PanelMenu.Visible());
  ExpectPlaces({
      {"PanelMenu", f.PanelMenu.Handle(), At(0, 0, 200, 110)},
      {"Label1", f.Label1.Handle(), LabelAt(47, 6)},
      {"Label2", f.Label2.Handle(), LabelAt(18, 30)},
      {"LabelServeur", f.LabelServeur.Handle(), LabelAt(67, 30)},
      {"Label3", f.Label3.Handle(), LabelAt(8, 80)},
      {"ButtonFermer", f.ButtonFermer.Handle(), At(62, 75, 75, 25)},
      {"CheckBoxQuitter", f.CheckBoxQuitter.Handle(), At(18, 52, 150, 17)},
  });
  EXPECT_EQ(TextOf(f.Label1.Handle()), "Vigilon");
  EXPECT_EQ(TextOf(f.Label2.Handle()), "Serveur");
  EXPECT_EQ(TextOf(f.LabelServeur.Handle()), "alertes.tolvane.local");
  EXPECT_EQ(TextOf(f.Label3.Handle()), "Ver 1.0");
  EXPECT_EQ(TextOf(f.ButtonFermer.Handle()), "Fermer");
  // The literal is split because a hex escape would otherwise swallow the letters that follow it
  // as more hex digits.
  EXPECT_EQ(TextOf(f.CheckBoxQuitter.Handle()),
            "D\xE9"
            "charger ce programme");
  EXPECT_FALSE(f.CheckBoxQuitter.Checked());
  ExpectFonts({
      {"Label1", f.Label1.Handle(), "Tahoma", 11, true},
      {"Label2", f.Label2.Handle(), "Tahoma", 11, false},
      {"ButtonFermer", f.ButtonFermer.Handle(), "Tahoma", 11, false},
  });
  ScreenPixels screen;
  // Both inner corners of the 200 x 110 window show the menu's light yellow.
  EXPECT_EQ(screen.At(window.Left + 2, window.Top + 2), kLightYellow);
  EXPECT_EQ(screen.At(window.Left + 198, window.Top + 107), kLightYellow);
  screen.Save("window-menu-face.bmp");
}

TEST_F(WindowTest, OnlyALeftButtonDownOrDoubleClickOnTheIconOpensTheMenu) {
  Create();
  // Each mouse message goes as the callback's lParam, as the shell sends it for a tray icon.
  for (LPARAM ignored : {WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK,
                         WM_MBUTTONDOWN, WM_CONTEXTMENU}) {
    TrayClick(ignored);
    EXPECT_FALSE(Visible()) << ignored;
  }
  TrayClick(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(Visible());
  EXPECT_TRUE(Form().PanelMenu.Visible());
  // Hidden again so the single button down below has to open the window by itself.
  Form().Hide();
  TrayClick(WM_LBUTTONDOWN);
  EXPECT_TRUE(Visible());
}

TEST_F(WindowTest, TheCornerPlacementHappensOnlyWhenTheWindowComesOutOfHiding) {
  Create();
  TrayClick();
  // The window is moved while shown; further clicks must not move it back.
  SetWindowPos(Window(), nullptr, 100, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  TrayClick();
  TrayClick(WM_LBUTTONDBLCLK);
  EXPECT_EQ(ScreenRect().Left, 100);
  EXPECT_EQ(ScreenRect().Top, 120);
  Form().Hide();
  TrayClick();
  // After hiding, the next opening places it again at the right edge, here taken as the screen's
  // width.
  EXPECT_EQ(ScreenRect().Left, GetSystemMetrics(SM_CXSCREEN) - 200);
}

TEST_F(WindowTest, AnAlertTurnsTheMenuFaceIntoTheAlertFaceAtOnce) {
  Create();
  TrayClick();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  EXPECT_TRUE(IsZoomed(Window()));
  EXPECT_TRUE(Form().StaysOnTop());
  EXPECT_EQ(ScreenRect().Width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(ScreenRect().Height, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_TRUE(Form().PanelAlerte.Visible());
  EXPECT_FALSE(Form().PanelMenu.Visible());
}

TEST_F(WindowTest, ATrayClickReplacesTheAlertWhichStaysUnacknowledged) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  Form().CheckBoxVu.SetChecked(true);
  TrayClick();
  EXPECT_TRUE(Visible());
  // The tray click gives the menu face, small and not on top, replacing the alert face.
  EXPECT_FALSE(IsZoomed(Window()));
  EXPECT_FALSE(Form().StaysOnTop());
  EXPECT_EQ(ScreenRect().Width, 200);
  EXPECT_EQ(ScreenRect().Height, 110);
  EXPECT_TRUE(Form().PanelMenu.Visible());
  EXPECT_FALSE(Form().PanelAlerte.Visible());
  EXPECT_FALSE(AlertSeen);
  // Nothing brings the alert back: the next click shows the menu again.
  Form().Hide();
  TrayClick();
  EXPECT_TRUE(Form().PanelMenu.Visible());
  EXPECT_FALSE(AlertSeen);
}

// The everyday path. The user acknowledges: the window hides and is still maximized and on
// top. A tray click must then bring the small menu face, and the next alert the whole screen.

TEST_F(WindowTest, AfterAnAcknowledgementTheMenuFaceOpensSmallInTheCorner) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  Acknowledge();
  ASSERT_FALSE(Visible());
  ASSERT_TRUE(AlertSeen);
  TrayClick();
  ASSERT_TRUE(Visible());
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
  ui::Bounds window = ScreenRect();
  EXPECT_EQ(window.Width, 200);
  EXPECT_EQ(window.Height, 110);
  EXPECT_EQ(window.Left, work.right - 200);
  EXPECT_EQ(window.Top, work.bottom - 110);
  EXPECT_FALSE(IsZoomed(Window()));
  EXPECT_FALSE(Form().StaysOnTop());
  EXPECT_TRUE(Form().PanelMenu.Visible());
  EXPECT_FALSE(Form().PanelAlerte.Visible());
  // The button sits at its designed place, so the layout is not left scaled by the alert face.
  EXPECT_EQ(PlaceOf(Form().ButtonFermer.Handle()).left, 62);
  ScreenPixels screen;
  EXPECT_EQ(screen.At(window.Left + 2, window.Top + 2), kLightYellow);
  // The corner pixel is no longer silver, so no trace of the maximized alert face is left behind
  // the small window.
  EXPECT_NE(screen.At(5, 5), kSilver) << "the alert face lingers";
}

TEST_F(WindowTest, TheNextAlertAfterAnAcknowledgementFillsTheScreenOnTopWithTheBoxUnticked) {
  Create();
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  struct Path {
    const char* name;
    bool menuInBetween;  // the user opened the menu face and closed it before the next alert
  };
  for (const Path& path : {Path{"straight", false}, Path{"menu in between", true}}) {
    SendAlert(AlertText("Premier", "lundi", "Un", {"ligne"}));
    Acknowledge();
    ASSERT_FALSE(Visible()) << path.name;
    if (path.menuInBetween) {
      TrayClick();
      // The close button on the menu face with the unload box unticked just hides the window.
      SendMessageA(Form().ButtonFermer.Handle(), BM_CLICK, 0, 0);
      Pump();
      ASSERT_FALSE(Visible()) << path.name;
    }
    AlertSeen = false;  // as the listener leaves it once the acknowledgement is sent
    SendAlert(AlertText("Second", "mardi", "Deux", {"autre"}));
    ASSERT_TRUE(Visible()) << path.name;
    ui::Bounds window = ScreenRect();
    EXPECT_EQ(window.Left, 0) << path.name;
    EXPECT_EQ(window.Top, 0) << path.name;
    EXPECT_EQ(window.Width, screenWidth) << path.name;
    EXPECT_EQ(window.Height, screenHeight) << path.name;
    EXPECT_TRUE(IsZoomed(Window())) << path.name;
    EXPECT_TRUE(Form().StaysOnTop()) << path.name;
    EXPECT_TRUE(Form().PanelAlerte.Visible()) << path.name;
    EXPECT_FALSE(Form().PanelMenu.Visible()) << path.name;
    EXPECT_FALSE(Form().CheckBoxVu.Checked()) << path.name;
    EXPECT_FALSE(Form().ButtonFermerAlerte.Enabled()) << path.name;
    EXPECT_EQ(Form().LabelNomAuteurAlerte.Caption(), "Second") << path.name;
    EXPECT_FALSE(AlertSeen) << path.name;
    ScreenPixels screen;
    // The silver in both far corners shows the window covers the whole screen.
    EXPECT_EQ(screen.At(5, 5), kSilver) << path.name;
    EXPECT_EQ(screen.At(screenWidth - 5, screenHeight - 5), kSilver) << path.name;
    Acknowledge();
  }
}

TEST_F(WindowTest, LosingTheActivationHidesEitherFace) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  ASSERT_TRUE(Visible());
  // Waits until the form hides, pumping the form's messages meanwhile.
  ActivateAnotherProgram([this] { return !Visible(); }, [this] { app_->ProcessMessages(); });
  EXPECT_FALSE(Visible());
  // Hiding through a lost activation does not count as acknowledging.
  EXPECT_FALSE(AlertSeen);

  TrayClick();
  ASSERT_TRUE(Visible());
  ActivateAnotherProgram([this] { return !Visible(); }, [this] { app_->ProcessMessages(); });
  EXPECT_FALSE(Visible());
}

TEST_F(WindowTest, FermerOnTheMenuHidesUnlessTheUnloadIsConfirmed) {
  Create();
  TrayClick();
  // With the unload box unticked, the menu's close button hides and asks nothing.
  SendMessageA(Form().ButtonFermer.Handle(), BM_CLICK, 0, 0);
  Pump();
  EXPECT_FALSE(Visible());

  // Ticked, then No in the box.
  TrayClick();
  SendMessageA(Form().CheckBoxQuitter.Handle(), BM_CLICK, 0, 0);
  {
    // The answerer starts before the click, because the click does not return until the box is
    // closed.
    BoxAnswerer no(IDNO);
    SendMessageA(Form().ButtonFermer.Handle(), BM_CLICK, 0, 0);
    // Joined before its findings are read, so its writes are complete.
    no.Join();
    ASSERT_TRUE(no.found_);
    // Split literals again keep each hex escape from running into the next letters.
    EXPECT_EQ(no.text_,
              "Attention, les alertes ne pourront plus s'afficher si vous d\xE9"
              "chargez ce programme de la m\xE9moire\n\nD\xE9"
              "charger quand m\xEAme ?");
    EXPECT_TRUE(no.hasYes_);
    EXPECT_TRUE(no.hasNo_);
    // No is the default, so Enter alone keeps the program running.
    EXPECT_EQ(no.defaultId_, IDNO);
    // The box is owned by the form window.
    EXPECT_EQ(no.owner_, Window());
  }
  Pump();
  EXPECT_FALSE(Visible());
  EXPECT_FALSE(app_->Terminated());
  // Answering No grants no close permission.
  EXPECT_EQ(CloseAllowedTick, 0u);
  TrayClick();
  // The unload box is unticked after a refusal.
  EXPECT_FALSE(Form().CheckBoxQuitter.Checked());

  // Ticked, then Yes: the program closes and its icon goes.
  SendMessageA(Form().CheckBoxQuitter.Handle(), BM_CLICK, 0, 0);
  {
    // The scope's end waits for the answerer; the close itself runs on the next pump.
    BoxAnswerer yes(IDYES);
    SendMessageA(Form().ButtonFermer.Handle(), BM_CLICK, 0, 0);
  }
  Pump();
  // Answering Yes grants the permission at the current tick, which then lets the close through.
  EXPECT_EQ(CloseAllowedTick, clock_.TickCount());
  EXPECT_TRUE(app_->Terminated());
  ASSERT_FALSE(trayCalls_.empty());
  // Closing ends with the removal of the tray icon.
  EXPECT_EQ(trayCalls_.back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(Form().TrayData(), nullptr);
}

// Closing rules

TEST_F(WindowTest, CloseRequestsAreRefusedWithoutAFreshPermission) {
  Create();
  SendAlert(AlertText("Auteur", "date", "objet", {"corps"}));
  // Both ways of asking to close are sent while the permission is absent.
  SendMessageA(Window(), WM_CLOSE, 0, 0);
  SendMessageA(Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  Pump();
  EXPECT_TRUE(Visible());
  EXPECT_TRUE(IsZoomed(Window()));
  EXPECT_TRUE(Form().PanelAlerte.Visible());
  EXPECT_FALSE(app_->Terminated());
  // Only the first add has reached the shell.
  EXPECT_EQ(trayCalls_.size(), 1u) << "the icon stays";
}

TEST_F(WindowTest, TheClosePermissionLastsTwentySecondsOnTheClock) {
  Create();
  EXPECT_FALSE(Form().CanCloseNow());
  // Without a permission the form refuses to let the session end.
  EXPECT_EQ(SendMessageA(Window(), WM_QUERYENDSESSION, 0, 0), FALSE);

  // The session end that Windows sends after the refusal allows closing, whether or not the
  // session really ends.
  EXPECT_EQ(SendMessageA(Window(), WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_EQ(CloseAllowedTick, clock_.TickCount());
  // Exactly 20000 ms after the permission it is still valid, so the limit includes its last
  // millisecond.
  clock_.Advance(20000);
  EXPECT_EQ(SendMessageA(Window(), WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(SendMessageA(Window(), WM_QUERYENDSESSION, 0, 0), TRUE) << "a second request too";
  // A granted request does not use up the permission.
  EXPECT_NE(CloseAllowedTick, 0u);

  // One millisecond later, at 20001 ms, the permission has expired.
  clock_.Advance(1);
  EXPECT_EQ(SendMessageA(Window(), WM_QUERYENDSESSION, 0, 0), FALSE);
  EXPECT_EQ(CloseAllowedTick, 0u) << "an expired permission is gone";
  clock_.Advance(1);
  EXPECT_FALSE(Form().CanCloseNow());
  // A session end with FALSE does not end the program.
  EXPECT_EQ(sessionEnds_, 0);
}

TEST_F(WindowTest, ThePermissionSurvivesAWrapOfTheTickCounter) {
  Create();
  // The permission is taken 4096 ms before the 32-bit tick counter wraps.
  clock_.Set(0xFFFFF000u);
  SendMessageA(Window(), WM_ENDSESSION, FALSE, 0);
  clock_.Set(0x00001000u);  // 8192 ms later
  // The elapsed time is the 32-bit difference: 0x00001000 - 0xFFFFF000 wraps to 0x2000, well
  // inside the limit.
  EXPECT_TRUE(Form().CanCloseNow());
  clock_.Set(0x00004000u);  // 20480 ms later
  // Here the difference is 0x5000, past the 20000 ms limit.
  EXPECT_FALSE(Form().CanCloseNow());
}

TEST_F(WindowTest, APermissionTakenAtTickZeroReadsAsNone) {
  Create();
  clock_.Set(0);
  // A tick of 0 is the value that means no permission, as the checks of CloseAllowedTick above
  // show, so a permission taken then cannot be told apart.
  SendMessageA(Window(), WM_ENDSESSION, FALSE, 0);
  EXPECT_FALSE(Form().CanCloseNow());
}

TEST_F(WindowTest, ACloseRequestWithinThePermissionClosesAndRemovesTheIcon) {
  Create();
  TrayClick();
  SendMessageA(Window(), WM_ENDSESSION, FALSE, 0);
  // 19999 ms is still inside the permission.
  clock_.Advance(19999);
  SendMessageA(Window(), WM_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(app_->Terminated());
  // The add at creation, then the delete on closing.
  ASSERT_EQ(trayCalls_.size(), 2u);
  EXPECT_EQ(trayCalls_[1].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(trayCalls_[1].record.uID, 1u);
  EXPECT_EQ(Form().TrayData(), nullptr);
}

TEST_F(WindowTest, TheEndOfTheSessionEndsTheProgramWithoutClosingTheWindow) {
  Create();
  // A session that really ends makes the form end the program but not close its window.
  EXPECT_EQ(SendMessageA(Window(), WM_ENDSESSION, TRUE, 0), 0);
  EXPECT_EQ(sessionEnds_, 1);
  EXPECT_EQ(trayCalls_.size(), 1u) << "the icon is not removed";
  // The application's own window hears it too.
  SendMessageA(app_->Handle(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(sessionEnds_, 2);
}

// Tray pictures

TEST_F(WindowTest, TheTrayPictureFollowsTheLastLinkNotification) {
  Create();
  // The notifications are posted and then handled in order by Pump.
  PostMessageA(Window(), WM_LINK_UP, 0, 0);
  PostMessageA(Window(), WM_LINK_DOWN, 0, 0);
  PostMessageA(Window(), WM_LINK_UP, 0, 0);
  Pump();
  // The add at creation, then one modify for each notification.
  ASSERT_EQ(trayCalls_.size(), 4u);
  const HICON up = Form().ImageConnecte.Icon();
  const HICON down = Form().ImageDeconnecte.Icon();
  ASSERT_NE(up, down);
  // The first entry is the add's link-down picture; the loop starts at the first modify.
  const HICON expected[] = {down, up, down, up};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(trayCalls_[i].message, static_cast<DWORD>(NIM_MODIFY)) << i;
    EXPECT_EQ(trayCalls_[i].record.uFlags, 7u) << i;
    EXPECT_STREQ(trayCalls_[i].record.szTip, "Vigilon") << i;
    EXPECT_EQ(trayCalls_[i].record.hIcon, expected[i]) << i;
  }
}

TEST_F(WindowTest, ARestartedShellGetsTheIconBackWithItsCurrentPicture) {
  Create();
  // Sent, so the link-up picture is in place before the shell's message arrives.
  SendMessageA(Window(), WM_LINK_UP, 0, 0);
  // Registering the same name gives the message number the shell broadcasts after it starts.
  SendMessageA(Window(), RegisterWindowMessageA("TaskbarCreated"), 0, 0);
  ASSERT_EQ(trayCalls_.size(), 3u);
  EXPECT_EQ(trayCalls_[2].message, static_cast<DWORD>(NIM_ADD));
  // The new add carries the picture of the last link state, not the one from creation.
  EXPECT_EQ(trayCalls_[2].record.hIcon, Form().ImageConnecte.Icon());
}

// A start at logon, before the shell is ready: it refuses the icon. The record stays, the link
// pictures are still sent, and the shell's "TaskbarCreated" brings the icon in.
TEST_F(WindowTest, AnIconTheShellRefusedAtStartComesWithTheShell) {
  // The fixture answers these tray calls as failures, as a shell that is not ready yet would.
  refusedTrayCalls_ = {NIM_ADD, NIM_MODIFY};
  Create();
  ASSERT_EQ(trayCalls_.size(), 1u);
  EXPECT_EQ(trayCalls_[0].message, static_cast<DWORD>(NIM_ADD));
  // The record is kept after the failed add.
  ASSERT_NE(Form().TrayData(), nullptr);
  SendMessageA(Window(), WM_LINK_UP, 0, 0);
  // The shell now accepts calls, so the TaskbarCreated message brings the icon in.
  refusedTrayCalls_.clear();
  SendMessageA(Window(), RegisterWindowMessageA("TaskbarCreated"), 0, 0);
  ASSERT_EQ(trayCalls_.size(), 3u);
  EXPECT_EQ(trayCalls_[1].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(trayCalls_[1].record.hIcon, Form().ImageConnecte.Icon());
  EXPECT_EQ(trayCalls_[2].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(trayCalls_[2].record.hIcon, Form().ImageConnecte.Icon());
  EXPECT_EQ(trayCalls_[2].record.uID, 1u);
  EXPECT_EQ(trayCalls_[2].record.hWnd, Window());
  EXPECT_STREQ(trayCalls_[2].record.szTip, "Vigilon");
  // And the icon works: a click on it opens the menu face.
  TrayClick();
  EXPECT_TRUE(Visible());
  EXPECT_TRUE(Form().PanelMenu.Visible());
}

TEST_F(WindowTest, RemovingTheIconFreesTheRecordWhateverTheShellAnswers) {
  for (bool refused : {false, true}) {
    trayCalls_.clear();
    refusedTrayCalls_.clear();
    // The second round makes the shell refuse the delete.
    if (refused) refusedTrayCalls_.insert(NIM_DELETE);
    Create();
    Form().RemoveTrayIcon();
    EXPECT_EQ(Form().TrayData(), nullptr) << refused;
    // A second removal without a record makes no call.
    Form().RemoveTrayIcon();
    PostMessageA(Window(), WM_LINK_UP, 0, 0);
    SendMessageA(Window(), RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    Pump();
    // The later link change and shell restart find no record, so only the add and the delete reach
    // the shell.
    ASSERT_EQ(trayCalls_.size(), 2u) << "no call without a record; refused: " << refused;
    EXPECT_EQ(trayCalls_[1].message, static_cast<DWORD>(NIM_DELETE)) << refused;
    EXPECT_EQ(trayCalls_[1].record.uID, 1u) << refused;
    EXPECT_EQ(trayCalls_[1].record.hWnd, Window()) << refused;
    // The form is destroyed before the next round builds a new one.
    form_.reset();
  }
}

TEST_F(WindowTest, WithTheIconHiddenNoIconOperationReachesTheShell) {
  // The first option turns the tray icon off.
  Create({false, "alertes.tolvane.local", 5088});
  PostMessageA(Window(), WM_LINK_UP, 0, 0);
  PostMessageA(Window(), WM_LINK_DOWN, 0, 0);
  SendMessageA(Window(), RegisterWindowMessageA("TaskbarCreated"), 0, 0);
  Pump();
  Form().RemoveTrayIcon();
  EXPECT_TRUE(trayCalls_.empty());
  EXPECT_EQ(Form().TrayData(), nullptr);
  // The listener still starts with the icon off.
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(WindowTest, ThePanelIsCentredOnTheScreenAndNeverPushedOffItsEdge) {
  Create();
  int width = 0;
  int height = 0;
  bool resize = true;
  // FormCanResize centres the panel and lets the resize happen.
  Form().FormCanResize(width, height, resize);
  EXPECT_TRUE(resize);
  EXPECT_EQ(Form().PanelAlerte.Left(), (GetSystemMetrics(SM_CXSCREEN) - 537) / 2);
  EXPECT_EQ(Form().PanelAlerte.Top(), (GetSystemMetrics(SM_CYSCREEN) - 314) / 2);
  // The panel is made 3 pixels wider than the screen.
  Form().PanelAlerte.SetBounds({0, 0, GetSystemMetrics(SM_CXSCREEN) + 3, 314});
  Form().FormCanResize(width, height, resize);
  // Centring would give (W - (W + 3)) / 2 = -1 with integer division, so the left is held at 0.
  EXPECT_EQ(Form().PanelAlerte.Left(), 0);
  EXPECT_EQ(Form().PanelAlerte.Top(), (GetSystemMetrics(SM_CYSCREEN) - 314) / 2);
}

}  // namespace
}  // namespace vigilon::test
