// alert-server: listens for Vigilon workstations, prints one line per event and runs commands
// from the command line, script files and standard input.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AlertServer.h"
#include "base/Handles.h"
#include "protocol/FrameHeader.h"

namespace vigilon::alertserver {
namespace {

// Workstations connect to this port unless --port says otherwise; 0 is accepted there too and lets
// the system choose, and the chosen port is what the "listening" line shows.
constexpr uint16_t kDefaultPort = 5088;
constexpr char kDefaultAddress[] = "0.0.0.0";
constexpr int kDefaultWaitSeconds = 60;
// A wait checks this often whether the process was asked to end.
constexpr int kWaitSliceMs = 200;
// Only " | " with a space on each side splits an alert's fields, so "a|b" stays one field and a
// body line may hold a bare "|".
constexpr char kFieldSeparator[] = " | ";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The help command cuts the command list out of this text from "Commands (" up to the blank line
// before "Output", so both headings must keep their exact wording.
constexpr char kUsage[] =
    "Usage: alert-server [OPTIONS]\n"
    "\n"
    "A small alert server for Vigilon workstations. It accepts their connections, prints one\n"
    "line per event on standard output and runs commands, one per line.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR      address to listen on (default 0.0.0.0)\n"
    "  --port N           TCP port (default 5088; 0 picks a free one)\n"
    "  --ping-mode MODE   how client pings are met: answer (default), ignore or echo\n"
    "  --script FILE      run the commands in FILE ('-' for standard input); blank lines and\n"
    "                     lines starting with # are skipped\n"
    "  -c CMD             run CMD; may be repeated\n"
    "  --exit-when-done   exit after the last command instead of serving until killed\n"
    "  -h, --help         show this help and exit\n"
    "\n"
    "Commands from --script and -c run in the order given; without either, commands are read\n"
    "from standard input. Then the server keeps serving until SIGTERM or SIGINT, unless\n"
    "--exit-when-done is given.\n"
    "\n"
    "Commands (they act on the most recent client still connected):\n"
    "  alert AUTHOR | DATE | SUBJECT [| BODY LINE ...]\n"
    "                     send an alert; text typed in UTF-8 is sent in Windows-1252, the\n"
    "                     client's code page (other text is sent as it is)\n"
    "  ping               send a server ping (the client answers it)\n"
    "  idle N             send N idle frames\n"
    "  raw HEXBYTES       send bytes as they are, e.g. raw 40E20100 (spaces allowed)\n"
    "  frame CODE [BLOCK1]\n"
    "                     send a frame with this code (decimal or 0x hex) and block 1 text\n"
    "  close              close the client's connection\n"
    "  reset              reset the client's connection (RST)\n"
    "  wait KIND [TIMEOUT_S]\n"
    "                     wait (default 60 s) for the next event of a kind not taken by an\n"
    "                     earlier wait: hello, seen, client (a client ping), disconnect,\n"
    "                     or any event name below\n"
    "  sleep MS           pause for MS milliseconds\n"
    "  ping-mode answer|ignore|echo\n"
    "  help               show the commands\n"
    "  quit               stop the server and exit\n"
    "\n"
    "Output lines:\n"
    "  listening ADDR PORT            connected N ADDR:PORT\n"
    "  hello N machine=M login=L      seen N\n"
    "  client-ping N                  server-ping-answer N\n"
    "  frame N code=C length1=A length2=B [bad bytes=K | incomplete bytes=K]\n"
    "  disconnected N                 sent WHAT bytes=K\n"
    "  ping-mode MODE                 error COMMAND: MESSAGE\n"
    "Names are printed with bytes outside printable ASCII, spaces and backslashes as \\xHH.\n"
    "\n"
    "Exit status: 0; 1 when a command failed or the server could not listen; 2 for bad\n"
    "arguments.\n"
    "\n"
    "Example: alert-server --port 5088, then type: alert Admin | now | Test | Hello\n";

// Output lines in the order of what they report. A command's line is reserved before the
// command runs, so that the client's reaction, reported meanwhile by the server thread, is
// printed after it.
class Output {
 public:
  using Ticket = uint64_t;

  // Tickets keep counting across pops: position in the deque plus first_. For example, with first_
  // = 5 and two lines pending, the next ticket is 7, and it stays valid while earlier lines are
  // printed and removed.
  Ticket Reserve() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back();
    return first_ + lines_.size() - 1;
  }
  // Each ticket must be filled once. Only the unbroken run of filled slots at the front is
  // printed, so a line filled behind an empty slot waits. An empty string fills its slot but
  // prints nothing.
  void Fill(Ticket ticket, std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[ticket - first_] = std::move(line);
    while (!lines_.empty() && lines_.front()) {
      if (!lines_.front()->empty()) std::printf("%s\n", lines_.front()->c_str());
      lines_.pop_front();
      ++first_;
    }
    std::fflush(stdout);
  }
  // Even an immediate line queues behind any ticket still reserved: server events that arrive
  // while a command (a long wait, say) holds its slot are printed only after that command's line.
  void Line(std::string line) { Fill(Reserve(), std::move(line)); }

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::string>> lines_;
  Ticket first_ = 0;
};

// Bytes 0x21 to 0x7E pass, except the backslash. Everything else, space included, becomes \xHH, so
// "A B" prints as A\x20B. Five chars hold the backslash, the x, two digits and the terminator.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch > ' ' && ch < 0x7F && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    }
  }
  return out;
}

// Windows-1252 bytes 0x80 to 0x9F, by code point; 0 where the code page has a hole.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
constexpr char kUnmappable = '?';

// Valid UTF-8 becomes Windows-1252 (a character it lacks becomes '?'); anything else is taken
// to be in the client's code page already and is kept as it is.
std::string ToClientCodePage(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t extra;
    // ASCII maps to itself and needs no continuation bytes.
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u;
      extra = 3;
    } else {
      return text;
    }
    // A sequence cut off by the end of the text also keeps everything as typed. For example, size
    // 2 with a two-byte lead at i = 1 gives 1 + 1 >= 2.
    if (i + extra >= text.size()) return text;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return text;
      cp = cp << 6 | (next & 0x3Fu);
    }
    // This rejects overlong encodings, values past Unicode and surrogates. E0 80 80 decodes to 0,
    // below smallest[2] = 0x800, so the input is kept unchanged.
    const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return text;
    i += extra + 1;
    // Below 0x80 and from 0xA0 to 0xFF the code point and the Windows-1252 byte agree. U+00E9,
    // typed as C3 A9, becomes the single byte 0xE9.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    // Anything else is looked up in the table: entry b gives byte 0x80 + b. No entry in the table
    // lies between 0x80 and 0x9F, so those code points become '?'.
    char mapped = kUnmappable;
    for (int b = 0; b < 32; ++b) {
      if (kCp1252High[b] != 0 && kCp1252High[b] == cp) mapped = static_cast<char>(0x80 + b);
    }
    out += mapped;
  }
  return out;
}

// Accepts decimal or 0x/0X hexadecimal, in [low, high]. "0xFF" gives 255. "0x" alone is parsed in
// decimal, stops at 'x', and fails. "0x-5" would pass strtoll, so the last test rejects a sign
// after the prefix. Overflow fails through errno.
bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  value = std::strtoll(hex ? text.c_str() + 2 : text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && *end == '\0' && end != text.c_str() && value >= low && value <= high &&
         !(hex && text[2] == '-');
}

// Fractions are allowed ("0.5" waits 500 ms). The upper bound keeps seconds * 1000 within an int
// in Wait. NaN fails the > 0 test.
bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return *end == '\0' && seconds > 0 && seconds <= INT_MAX / 1000.0;
}

std::optional<PingMode> ParsePingMode(const std::string& text) {
  if (text == "answer") return PingMode::kAnswer;
  if (text == "ignore") return PingMode::kIgnore;
  if (text == "echo") return PingMode::kEcho;
  return std::nullopt;
}

// Always yields at least one part. "" gives {""}, "a | b" gives {"a", "b"}, and "a | " gives {"a",
// ""}. At npos, substr takes the rest of the text.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

std::string Describe(const Event& e) {
  const std::string n = std::to_string(e.client);
  switch (e.kind) {
    case Event::kConnected:
      return "connected " + n + " " + e.address;
    case Event::kHello:
      return "hello " + n + " machine=" + Escape(e.machine) + " login=" + Escape(e.login);
    case Event::kAlertSeen:
      return "seen " + n;
    case Event::kClientPing:
      return "client-ping " + n;
    case Event::kServerPingAnswer:
      return "server-ping-answer " + n;
    case Event::kDisconnected:
      return "disconnected " + n;
    case Event::kFrame:
      break;
  }
  // A frame event holding less than a header can show no code, only its size.
  const std::string bytes = " bytes=" + std::to_string(e.frame.size());
  if (e.frame.size() < static_cast<size_t>(kHeaderSize))
    return "frame " + n + " incomplete" + bytes;
  const TDataEntete h = TDataEntete::Read(e.frame.data());
  std::string line = "frame " + n + " code=" + std::to_string(h.Code) +
                     " length1=" + std::to_string(h.Length1) +
                     " length2=" + std::to_string(h.Length2);
  // A header that fails IsValid broke the stream. Its fields are printed as read, with the byte
  // count.
  if (!h.IsValid()) return line + " bad" + bytes;
  // Fewer bytes than the header announces means the client closed mid-frame. A complete frame
  // prints no byte count.
  if (static_cast<int64_t>(e.frame.size()) < h.FrameSize()) return line + " incomplete" + bytes;
  return line;
}

// SIGTERM and SIGINT reach the main thread through this socket, so that every wait it makes
// can end at once.
int g_signalWrite = -1;
// A signal handler may write only lock-free atomics or volatile sig_atomic_t. Every loop of the
// main thread checks this flag.
volatile sig_atomic_t g_stopRequested = 0;

// Only write(), which is async-signal-safe. The socket is non-blocking, so a full buffer cannot
// stall the handler. The byte is never read back, so once written the read end stays readable and
// every later poll on it returns at once.
void OnSignal(int) {
  g_stopRequested = 1;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signalWrite, &byte, 1);
}

enum class Source { kCommand, kScript };
struct Input {
  Source source;
  // The command itself for kCommand, the script's path (or "-") for kScript.
  std::string text;
};

struct Options {
  std::string address = kDefaultAddress;
  uint16_t port = kDefaultPort;
  PingMode pingMode = PingMode::kAnswer;
  std::vector<Input> inputs;
  bool exitWhenDone = false;
};

int UsageError(const std::string& message) {
  // The message comes last, where a terminal still shows it below the usage.
  std::fprintf(stderr, "%s\nalert-server: %s\n", kUsage, message.c_str());
  return kExitUsage;
}

// nullopt: go on; otherwise the exit code.
std::optional<int> ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // The --opt=value form only applies to long options, and it splits at the first '=':
    // "--listen=a=b" gives the value "a=b".
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--exit-when-done") {
      if (inlineValue) return UsageError("option " + arg + " takes no value");
      options.exitWhenDone = true;
      continue;
    }
    if (arg != "--listen" && arg != "--port" && arg != "--ping-mode" && arg != "--script" &&
        arg != "-c") {
      return UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < argc) {
      // The next argument is taken as the value even if it starts with '-': "-c --port" runs the
      // command "--port".
      value = argv[++i];
    } else {
      return UsageError("option " + arg + " needs a value");
    }
    if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--port") {
      long long port;
      if (!ParseInt(value, 0, 65535, port)) return UsageError("bad port '" + value + "'");
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--ping-mode") {
      std::optional<PingMode> mode = ParsePingMode(value);
      if (!mode) return UsageError("bad ping mode '" + value + "' (answer, ignore or echo)");
      options.pingMode = *mode;
    } else if (arg == "--script") {
      // -c and --script entries keep their command-line order, so Main runs them interleaved as
      // given.
      options.inputs.push_back({Source::kScript, value});
    } else {
      options.inputs.push_back({Source::kCommand, value});
    }
  }
  return std::nullopt;
}

class Runner {
 public:
  enum class Next { kGoOn, kQuit };

  Runner(AlertServer& server, Output& output, int signalRead)
      : server_(server), output_(output), signalRead_(signalRead) {}

  bool Failed() const { return failed_; }

  // Trailing CR and LF are dropped, so script files with CRLF endings work (they are read in
  // binary). Blank and # lines return before reserving a ticket, so they print nothing.
  Next Run(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return Next::kGoOn;
    line = line.substr(first);
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // Reserved before the command runs, so the command's line comes out ahead of the client's
    // reactions it causes.
    const Output::Ticket ticket = output_.Reserve();
    std::string result;
    Next next = Next::kGoOn;
    if (name == "quit") {
      next = Next::kQuit;
    } else if (name == "help") {
      std::string commands = kUsage;
      commands = commands.substr(commands.find("Commands ("));
      result = commands.substr(0, commands.find("\n\nOutput"));
    } else {
      result = Execute(name, rest);
    }
    // An empty result (close, reset, sleep, a successful wait) prints nothing but releases the
    // event lines queued behind it.
    output_.Fill(ticket, result);
    return next;
  }

 private:
  // One failure makes the exit status 1, even if every later command succeeds. The run goes on.
  std::string Fail(const std::string& command, const std::string& message) {
    failed_ = true;
    return "error " + command + ": " + message;
  }

  std::string Sent(const std::string& command, bool ok, size_t bytes) {
    if (!ok) return Fail(command, "no client connected");
    return "sent " + command + " bytes=" + std::to_string(bytes);
  }

  std::string Execute(const std::string& name, const std::string& rest) {
    if (name == "alert") {
      // Conversion comes before the split. The separator is plain ASCII, which conversion keeps,
      // so the fields split the same way.
      std::vector<std::string> fields = Split(ToClientCodePage(rest), kFieldSeparator);
      if (rest.empty() || fields.size() < 3)
        return Fail(name, "expected AUTHOR | DATE | SUBJECT [| BODY LINE ...]");
      std::vector<std::string> body(fields.begin() + 3, fields.end());
      // The reported size adds an empty MsgAlert frame to the text MakeAlertText builds. It is
      // computed here, apart from what SendAlert writes.
      const size_t bytes =
          MakeFrame(MsgAlert).size() + MakeAlertText(fields[0], fields[1], fields[2], body).size();
      return Sent(name, server_.SendAlert(fields[0], fields[1], fields[2], body), bytes);
    }
    if (name == "ping") {
      if (!rest.empty()) return Fail(name, "takes no argument");
      return Sent(name, server_.SendServerPing(), kHeaderSize);
    }
    if (name == "idle") {
      long long count;
      if (!ParseInt(rest, 1, 1000000, count))
        return Fail(name, "expected a count from 1 to 1000000");
      // Each idle frame is counted as a bare header: "idle 3" reports 3 * kHeaderSize.
      return Sent(name, server_.SendIdle(static_cast<int>(count)),
                  static_cast<size_t>(count) * kHeaderSize);
    }
    if (name == "raw") {
      std::vector<uint8_t> bytes;
      std::string digits;
      // Spaces and tabs are removed first, so "40 E2 01 00" sends the same four bytes as
      // "40E20100".
      for (char ch : rest) {
        if (ch != ' ' && ch != '\t') digits += ch;
      }
      const bool hex = std::all_of(digits.begin(), digits.end(), [](char ch) {
        return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
      });
      if (digits.empty() || digits.size() % 2 != 0 || !hex)
        return Fail(name, "expected an even number of hex digits");
      // stoul cannot fail here: every pair was checked to be two hex digits.
      for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
      return Sent(name, server_.SendRaw(bytes), bytes.size());
    }
    if (name == "frame") {
      const size_t space = rest.find(' ');
      const std::string codeText = rest.substr(0, space);
      // Block 1 is everything after the first space, inner spaces included. Unlike alert text, it
      // is sent without code page conversion.
      const std::string block1 = space == std::string::npos ? "" : rest.substr(space + 1);
      long long code;
      if (!ParseInt(codeText, INT32_MIN, INT32_MAX, code))
        return Fail(name, "expected a code (a signed 32-bit number) and optional block 1 text");
      return Sent(name, server_.SendFrame(static_cast<int32_t>(code), block1),
                  kHeaderSize + block1.size());
    }
    if (name == "close" || name == "reset") {
      if (!rest.empty()) return Fail(name, "takes no argument");
      // Success prints nothing; the server thread's "disconnected" line reports the close.
      if (!server_.CloseCurrentClient(name == "reset")) return Fail(name, "no client connected");
      return {};
    }
    if (name == "wait") return Wait(rest);
    if (name == "sleep") {
      long long ms;
      if (!ParseInt(rest, 0, INT_MAX, ms)) return Fail(name, "expected milliseconds");
      // Polling the signal socket makes SIGTERM or SIGINT cut the sleep short. After a signal,
      // every sleep returns at once.
      pollfd p{signalRead_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(ms));
      return {};
    }
    if (name == "ping-mode") {
      std::optional<PingMode> mode = ParsePingMode(rest);
      if (!mode) return Fail(name, "expected answer, ignore or echo");
      server_.SetPingMode(*mode);
      return "ping-mode " + rest;
    }
    return Fail(name, "unknown command (help lists them)");
  }

  // taken_ counts, per kind, the events that earlier waits have already consumed. A wait succeeds
  // once the snapshot holds more of that kind than were taken, counting events from before the
  // wait. If two hellos came first, two "wait hello" succeed at once and a third blocks. Aliases
  // share the same counter.
  std::string Wait(const std::string& rest) {
    static const std::map<std::string, Event::Kind> kinds = {
        {"hello", Event::kHello},
        {"seen", Event::kAlertSeen},
        {"client", Event::kClientPing},
        {"client-ping", Event::kClientPing},
        {"disconnect", Event::kDisconnected},
        {"disconnected", Event::kDisconnected},
        {"connected", Event::kConnected},
        {"server-ping-answer", Event::kServerPingAnswer},
        {"frame", Event::kFrame},
    };
    const size_t space = rest.find(' ');
    const std::string kindText = rest.substr(0, space);
    const std::string timeoutText = space == std::string::npos ? "" : rest.substr(space + 1);
    auto kind = kinds.find(kindText);
    if (kind == kinds.end()) return Fail("wait", "unknown event '" + kindText + "'");
    double seconds = kDefaultWaitSeconds;
    if (!timeoutText.empty() && !ParseSeconds(timeoutText, seconds))
      return Fail("wait", "bad timeout '" + timeoutText + "' (seconds)");

    // A reference into the map, so the increment below lasts across waits.
    size_t& taken = taken_[kind->second];
    const auto arrived = [&](const std::vector<Event>& events) {
      size_t count = 0;
      for (const Event& e : events) count += e.kind == kind->second;
      return count > taken;
    };
    // Truncated to whole milliseconds: 1.1 s gives five 200 ms slices and then one of 100 ms, so a
    // signal is noticed within one slice.
    int leftMs = static_cast<int>(seconds * 1000);
    while (!g_stopRequested) {
      const int sliceMs = leftMs < kWaitSliceMs ? leftMs : kWaitSliceMs;
      if (server_.WaitFor(arrived, sliceMs)) {
        ++taken;
        return {};
      }
      leftMs -= sliceMs;
      if (leftMs <= 0) break;
    }
    // A wait ended by a signal is not a failure.
    if (g_stopRequested) return {};
    char limit[32];
    // %g prints 60, not 60.000000.
    std::snprintf(limit, sizeof limit, "%g", seconds);
    return Fail("wait", "no " + kindText + " within " + limit + " s");
  }

  AlertServer& server_;
  Output& output_;
  int signalRead_;
  std::map<Event::Kind, size_t> taken_;
  bool failed_ = false;
};

// Runs standard input line by line until it ends, a command quits or a signal comes.
void RunStandardInput(Runner& runner, int signalRead, bool& quit) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // Both stdin and the signal socket are watched, so a signal ends a wait for input that would
    // otherwise block.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (g_stopRequested) return;
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero (end of file) or a read error ends the input. Bytes after the last newline stay in
    // pending.
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    // Partial lines carry over between reads. Each complete line runs as soon as its newline
    // arrives.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (runner.Run(line) == Runner::Next::kQuit) quit = true;
      if (quit || g_stopRequested) return;
    }
  }
  // A last line without a newline still runs at end of file, but not when a signal or quit ended
  // reading.
  if (!pending.empty() && runner.Run(pending) == Runner::Next::kQuit) quit = true;
}

int Main(int argc, char** argv) {
  Options options;
  if (std::optional<int> exit = ParseArguments(argc, argv, options)) return *exit;

  // Scripts are read before anything listens, so that a missing one is a plain usage error.
  std::vector<std::vector<std::string>> scripts(options.inputs.size());
  // Standard input is read by default only when there is no -c and no --script at all. "--script
  // -" reads it in place instead.
  bool readStandardInput = options.inputs.empty();
  for (size_t i = 0; i < options.inputs.size(); ++i) {
    const Input& input = options.inputs[i];
    if (input.source != Source::kScript || input.text == "-") continue;
    std::ifstream file(input.text, std::ios::binary);
    if (!file) return UsageError("cannot read script '" + input.text + "'");
    // scripts[i] is indexed like inputs[i], so the run loop finds each file's lines by the same
    // position.
    for (std::string line; std::getline(file, line);) scripts[i].push_back(line);
  }

  int signalFds[2];
  // Non-blocking so that OnSignal's write cannot block; see the handler.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, signalFds) != 0) {
    std::perror("alert-server: socketpair");
    return kExitFailed;
  }
  UniqueSocket signalRead{signalFds[0]};
  UniqueSocket signalWrite{signalFds[1]};
  // Set before the handlers are installed, so a signal never writes to -1.
  g_signalWrite = signalWrite.get();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Output is never cut short by a signal; the waits still end, through the socket.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A reader of our output that goes away must not end the server mid-command.
  signal(SIGPIPE, SIG_IGN);

  Output output;
  AlertServer server;
  server.SetPingMode(options.pingMode);
  // Runs on the server thread, so Output's mutex orders these lines with the main thread's. It is
  // set before Start, as the server requires.
  server.SetOnEvent([&output](const Event& e) { output.Line(Describe(e)); });
  // Returns 0 on failure with errno set, which the message below prints.
  const uint16_t port = server.Start(options.port, options.address);
  if (port == 0) {
    std::fprintf(stderr, "alert-server: cannot listen on %s port %u: %s\n", options.address.c_str(),
                 options.port, std::strerror(errno));
    return kExitFailed;
  }
  output.Line("listening " + options.address + " " + std::to_string(port));

  Runner runner(server, output, signalRead.get());
  bool quit = false;
  for (size_t i = 0; i < options.inputs.size() && !quit && !g_stopRequested; ++i) {
    const Input& input = options.inputs[i];
    if (input.source == Source::kCommand) {
      quit = runner.Run(input.text) == Runner::Next::kQuit;
    } else if (input.text == "-") {
      RunStandardInput(runner, signalRead.get(), quit);
    } else {
      for (const std::string& line : scripts[i]) {
        // In a script, quit or a signal skips the rest of the file and every later input.
        if (runner.Run(line) == Runner::Next::kQuit || g_stopRequested) {
          quit = true;
          break;
        }
      }
    }
  }
  if (readStandardInput && !quit && !g_stopRequested)
    RunStandardInput(runner, signalRead.get(), quit);
  // Serves until a signal arrives, unless a quit came first or --exit-when-done was given.
  if (!quit && !options.exitWhenDone) {
    pollfd p{signalRead.get(), POLLIN, 0};
    while (!g_stopRequested) poll(&p, 1, -1);
  }
  server.Stop();
  // Failed() covers every command run, not just the last one.
  return runner.Failed() ? kExitFailed : kExitOk;
}

}  // namespace
}  // namespace vigilon::alertserver

// Main sits in an anonymous namespace, so this global main is the only exported entry.
int main(int argc, char** argv) {
  return vigilon::alertserver::Main(argc, argv);
}
