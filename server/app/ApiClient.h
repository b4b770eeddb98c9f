// The command line's side of the HTTP API: one request, one answer, with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/http/verb.hpp>

#include "app/CommandLine.h"

namespace vigilon::server {

struct ApiAnswer {
  int status = 0;
  std::string body;
};

class ApiClient {
 public:
  ApiClient(ServerUrl url, std::string token,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends one request and waits for its answer. Nullopt (with a one-line *error) when the
  // server cannot be reached or does not answer within the time limit.
  std::optional<ApiAnswer> Call(boost::beast::http::verb method, const std::string& path,
                                const std::string& body, std::string* error) const;

 private:
  ServerUrl url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vigilon::server
