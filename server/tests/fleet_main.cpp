// A fleet of scripted workstations for tests that drive a real vigilon-server from outside (the
// console's browser tests): it connects them, says hello for each, answers the server's probes,
// reads the alerts, and acknowledges them when told to. Each holds on screen the last alert it
// read, as the client does: that is the one its acknowledgement is for.
//
//   vigilon_test_fleet --port P [--machine-prefix PC-COMPTA- --count 5 [--login-prefix user]]
//                      [MACHINE[:LOGIN] ...]
// on 127.0.0.1. Numbered machines are PREFIX01, PREFIX02, ... with logins user01, user02, ...
//
// Commands, one per line on stdin; each is answered by "ok ..." or "error ...":
//   ack MACHINE      acknowledge the alert on that workstation's screen (MsgAlertSeen; on a
//                    workstation switched off, it goes out after its next hello)
//   ack-all          the same for every connected workstation with an alert on screen
//   drop MACHINE     close its connection, as a machine switched off
//   connect MACHINE  connect it again and say hello
//   quit             (or the end of stdin)
// Events on stdout, one line each:
//   ready                       every workstation is connected and has said hello
//   alert MACHINE ID SUBJECT    an alert was written to it (ID from its "I=" line, "-" if none;
//                               SUBJECT in UTF-8, as the workstation would show it)
//   acked MACHINE ID            MsgAlertSeen went out while alert ID was the last one read:
//                               the only alert the server may credit it to
//   closed MACHINE              the server closed the connection
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedWorkstation.h"
#include "text/AlertTextWriter.h"
#include "window/AlertText.h"

namespace {

using vigilon::MsgAlert;
using vigilon::MsgAlertSeen;
using vigilon::MsgServerPing;
using vigilon::MsgServerPingAnswer;
using vigilon::server::testing::ReceivedFrame;
using vigilon::server::testing::ScriptedWorkstation;

struct Member {
  std::string machine;
  std::string login;
  ScriptedWorkstation link;
  bool alertOnScreen = false;  // read, and not acknowledged yet
  std::string lastRead = "-";  // the id of the last alert read
  bool ackOwed = false;        // acknowledged while switched off
};

void Say(const std::string& line) { std::cout << line << std::endl; }

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "vigilon_test_fleet: " << problem << "\n"
            << "usage: vigilon_test_fleet --port P [--machine-prefix PREFIX "
               "--count N [--login-prefix PREFIX]] [MACHINE[:LOGIN] ...]\n";
  std::exit(2);
}

// The id the server puts on its own "I=" line; the client's reader skips that line, so it is
// read here by the same line splitter.
std::string AlertId(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string line, id = "-";
  int32_t position = 0;
  while (vigilon::ReadNextLine(bytes, length, line, position)) {
    if (line.size() > 2 && line.compare(0, 2, "I=") == 0) id = line.substr(2);
  }
  return id;
}

class Fleet {
 public:
  explicit Fleet(uint16_t port) : port_(port) {}

  void Add(std::string machine, std::string login) {
    auto member = std::make_unique<Member>();
    member->machine = std::move(machine);
    member->login = std::move(login);
    members_.push_back(std::move(member));
  }

  bool ConnectAll() {
    for (auto& member : members_) {
      if (!Connect(*member)) {
        std::cerr << "vigilon_test_fleet: cannot connect " << member->machine << " to port "
                  << port_ << "\n";
        return false;
      }
    }
    return true;
  }

  // Until quit or the end of stdin; the exit code.
  int Run() {
    std::string input;
    for (;;) {
      std::vector<pollfd> watch;
      std::vector<Member*> watched;
      watch.push_back({STDIN_FILENO, POLLIN, 0});
      for (auto& member : members_) {
        if (!member->link.IsConnected()) continue;
        watch.push_back({member->link.Fd(), POLLIN, 0});
        watched.push_back(member.get());
      }
      if (::poll(watch.data(), watch.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("poll");
        return 1;
      }
      for (size_t i = 0; i < watched.size(); ++i) {
        if (watch[i + 1].revents != 0) Receive(*watched[i]);
      }
      if (watch[0].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        input.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
          std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!Command(line)) return 0;
        }
      }
    }
  }

 private:
  bool Connect(Member& member) {
    if (!member.link.Connect(port_) || !member.link.Hello(member.machine, member.login)) {
      return false;
    }
    if (member.ackOwed) SendAck(member);
    return true;
  }

  Member* Find(const std::string& machine) {
    for (auto& member : members_) {
      if (member->machine == machine) return member.get();
    }
    return nullptr;
  }

  void Receive(Member& member) {
    const bool open = member.link.Pump();
    ReceivedFrame frame;
    while (member.link.TakeFrame(frame)) {
      switch (frame.code) {
        case MsgAlert: {
          const auto fields = vigilon::ReadAlertText(
              reinterpret_cast<const uint8_t*>(frame.block1.data()),
              static_cast<int32_t>(frame.block1.size()));
          // A new alert replaces the one on screen, acknowledged or not.
          member.alertOnScreen = true;
          member.ackOwed = false;
          member.lastRead = AlertId(frame.block1);
          Say("alert " + member.machine + " " + AlertId(frame.block1) + " " +
              vigilon::server::Cp1252ToUtf8(fields.Subject));
          break;
        }
        case MsgServerPing:
          member.link.Send(MsgServerPingAnswer);
          break;
        default:  // fillers and anything a workstation does not act on
          break;
      }
    }
    if (!open) {
      member.link.Disconnect();
      Say("closed " + member.machine);
    }
  }

  void Acknowledge(Member& member) {
    member.alertOnScreen = false;
    member.ackOwed = true;
    if (member.link.IsConnected()) SendAck(member);
  }

  void SendAck(Member& member) {
    member.ackOwed = false;
    member.link.Send(MsgAlertSeen);
    Say("acked " + member.machine + " " + member.lastRead);
  }

  // False on quit.
  bool Command(const std::string& line) {
    std::istringstream words(line);
    std::string verb, machine;
    words >> verb >> machine;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if (verb == "ack-all") {
      int count = 0;
      for (auto& member : members_) {
        if (member->alertOnScreen && member->link.IsConnected()) {
          Acknowledge(*member);
          ++count;
        }
      }
      Say("ok ack-all " + std::to_string(count));
      return true;
    }
    Member* member = Find(machine);
    if (member == nullptr || (verb != "ack" && verb != "drop" && verb != "connect")) {
      Say("error " + line + ": unknown command or workstation");
    } else if (verb == "ack") {
      if (!member->alertOnScreen) {
        Say("error " + line + ": no alert on screen");
      } else {
        Acknowledge(*member);
        Say("ok " + line);
      }
    } else if (verb == "drop") {
      member->link.Disconnect();
      Say("ok " + line);
    } else if (member->link.IsConnected()) {
      Say("error " + line + ": already connected");
    } else if (Connect(*member)) {
      Say("ok " + line);
    } else {
      Say("error " + line + ": cannot connect");
    }
    return true;
  }

  uint16_t port_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace

int main(int argc, char** argv) {
  long port = 0, count = 0;
  std::string machinePrefix, loginPrefix = "user";
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::strtol(value().c_str(), nullptr, 10);
    } else if (arg == "--machine-prefix") {
      machinePrefix = value();
    } else if (arg == "--login-prefix") {
      loginPrefix = value();
    } else if (arg == "--count") {
      count = std::strtol(value().c_str(), nullptr, 10);
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option " + arg);
    } else {
      const auto colon = arg.find(':');
      names.emplace_back(arg.substr(0, colon),
                         colon == std::string::npos ? "" : arg.substr(colon + 1));
    }
  }
  if (port <= 0 || port > 65535) Usage("--port is required (1..65535)");
  if (count < 0 || count > 9999) Usage("--count is out of range");
  if (count > 0 && machinePrefix.empty()) Usage("--count needs --machine-prefix");

  Fleet fleet(static_cast<uint16_t>(port));
  for (long n = 1; n <= count; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%02ld", n);
    fleet.Add(machinePrefix + number, loginPrefix + number);
  }
  for (auto& [machine, login] : names) {
    fleet.Add(machine, login.empty() ? loginPrefix : login);
  }
  if (count == 0 && names.empty()) Usage("no workstation named");
  if (!fleet.ConnectAll()) return 1;
  Say("ready");
  return fleet.Run();
}
