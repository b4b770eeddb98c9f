// A TcpClient connected to a LoopbackPeer, recording every status report.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "LoopbackPeer.h"
#include "protocol/TcpClient.h"

namespace vigilon::testing {

class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    client.SetHost("127.0.0.1");
    client.SetPort(peer.port());
    client.SetConnectTimeout(5000);
    client.SetOnStatus([this](TcpClient&, TIdStatus s, const std::string&) { statuses.push_back(s); });
    // Accept comes second because on this one thread it would otherwise wait for a client that has
    // not yet called Connect.
    ASSERT_TRUE(client.Connect().ok);
    ASSERT_TRUE(peer.Accept());
    // Statuses raised while connecting are dropped, so each test sees only those its own steps
    // cause.
    statuses.clear();
  }

  LoopbackPeer peer;
  TcpClient client;
  std::vector<TIdStatus> statuses;
};

}  // namespace vigilon::testing
