// Everything the server is told on its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jov_server {

struct ServerSettings {
  std::filesystem::path catalog;
  std::filesystem::path accounts;
  std::filesystem::path logs;
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> client;  // the newer client, with its version
  long clientVersion = 0;
  std::optional<std::filesystem::path> manual;
  // "http://host[:port][/prefix]" in front of the addresses handed out; by
  // default taken from the request's Host header.
  std::string publicBase;
  std::uint64_t maxUpload = 32u << 20;
  std::chrono::seconds sessionIdle{900};
};

}  // namespace jov_server
