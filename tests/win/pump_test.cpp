// The message pump against a real thread message queue.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "protocol/Frames.h"

namespace vigilon {
namespace {

std::vector<UINT>* gSeen = nullptr;

// The numbers the tests post: WM_TIMER, and the two filter ranges with one number beyond each end.
bool Watched(UINT msg) {
  return msg == WM_TIMER || (msg >= WM_KEYFIRST - 1 && msg <= WM_UNICHAR + 1) ||
         (msg >= WM_MOUSEFIRST - 1 && msg <= WM_MOUSEWHEEL + 1);
}

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (gSeen && Watched(msg)) {
    gSeen->push_back(msg);
    return 0;  // the default handling of made-up input is no part of the test
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VigilonPumpTest";
    RegisterClassA(&wc);
    window = CreateWindowA("VigilonPumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    Drain();
    gSeen = &seen;
  }
  void TearDown() override {
    gSeen = nullptr;
    DestroyWindow(window);
    Drain();
  }
  static void Drain() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  static bool QueueEmpty() {
    MSG m;
    return !PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  }

  HWND window = nullptr;
  std::vector<UINT> seen;
};

TEST_F(PumpTest, FiltersDropOnlyWhatTheyName) {
  struct Case {
    uint8_t filters;
    std::vector<UINT> posted;
    std::vector<UINT> dispatched;
  } cases[] = {
      {3, {WM_KEYDOWN, WM_LBUTTONDOWN, WM_TIMER}, {WM_TIMER}},
      {1, {WM_MOUSEMOVE, WM_KEYDOWN}, {WM_MOUSEMOVE}},
      {2, {WM_MOUSEWHEEL, WM_KEYDOWN}, {WM_KEYDOWN}},
      {0, {WM_LBUTTONDOWN, WM_TIMER}, {WM_LBUTTONDOWN, WM_TIMER}},
      {4, {WM_MOUSEMOVE}, {WM_MOUSEMOVE}},  // bits other than 1 and 2 change nothing
  };
  for (const Case& c : cases) {
    seen.clear();
    for (UINT m : c.posted) PostMessageA(window, m, 1, 0);
    EXPECT_EQ(PumpMessages(c.filters), 0);
    EXPECT_EQ(seen, c.dispatched) << int(c.filters);
    EXPECT_TRUE(QueueEmpty());
  }
}

// Both ends of both ranges, and the numbers just outside them: a bound moved by one either way
// drops or lets through one of these.
TEST_F(PumpTest, FilterRangesEndExactly) {
  const std::vector<UINT> edges = {255, 256, 265, 266, 511, 512, 522, 523};
  struct Case {
    uint8_t filters;
    std::vector<UINT> dispatched;
  } cases[] = {
      {3, {255, 266, 511, 523}},
      {1, {255, 266, 511, 512, 522, 523}},
      {2, {255, 256, 265, 266, 511, 523}},
  };
  for (const Case& c : cases) {
    seen.clear();
    for (UINT m : edges) ASSERT_TRUE(PostMessageA(window, m, 1, 0)) << m;
    EXPECT_EQ(PumpMessages(c.filters), 0);
    EXPECT_EQ(seen, c.dispatched) << int(c.filters);
    EXPECT_TRUE(QueueEmpty());
  }
}

TEST_F(PumpTest, QuitIsPutBackForTheRealLoop) {
  PostQuitMessage(7);
  EXPECT_EQ(PumpMessages(3), kPumpQuitResult);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 7u);
}

// Each write finds the queue empty although a message was posted after the previous slice:
// the pump runs before every slice.
class QueueCheckingConnection : public Connection {
 public:
  explicit QueueCheckingConnection(HWND w) : window(w) {}
  IoResult Write(const uint8_t*, int32_t count, int32_t offset) override {
    MSG m;
    queueEmptyAtWrite.push_back(!PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    writes.push_back({offset, count});
    PostMessageA(window, WM_TIMER, 2, 0);
    return IoResult::Success();
  }
  IoResult ReadBytes(std::vector<uint8_t>&, int32_t, bool) override { return IoResult::Failure(0); }
  int32_t InputBufferSize() const override { return 0; }
  void DiscardAll() override {}
  void CloseBroken() override {}

  HWND window;
  std::vector<bool> queueEmptyAtWrite;
  std::vector<std::pair<int32_t, int32_t>> writes;
};

TEST_F(PumpTest, SendFramePumpsBeforeEachSlice) {
  std::vector<uint8_t> block(65536, 1);
  QueueCheckingConnection conn(window);
  PostMessageA(window, WM_TIMER, 1, 0);
  PostMessageA(window, WM_KEYDOWN, 'A', 0);  // input is dropped while sending
  ASSERT_EQ(SendFrame(conn, MsgAlert, 0, 0, block.data(), 65536, nullptr, 0), 0);
  EXPECT_EQ(conn.writes, (std::vector<std::pair<int32_t, int32_t>>{{0, 65536}, {65536, 24}}));
  EXPECT_EQ(conn.queueEmptyAtWrite, (std::vector<bool>{true, true}));
  EXPECT_EQ(seen, (std::vector<UINT>{WM_TIMER, WM_TIMER}));
}

}  // namespace
}  // namespace vigilon
