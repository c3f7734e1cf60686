#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "log.h"
#include "loop.h"
#include "net.h"
#include "options.h"

namespace vkdev {

// The HTTP side of one device: listeners on one or two addresses and their connections, served
// by the device's HttpMode. Lives on the loop thread; closes every socket when destroyed.
class HttpServer {
 public:
  HttpServer(Loop& loop, Logger& log, const DeviceConfig& cfg);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on addr; an error names the address.
  vk::Status Listen(const SockAddr& addr);

 private:
  enum class State { kReading, kDelaying, kResponding, kHanging, kTrickling, kDraining };
  struct Conn {
    int fd = -1;
    Loop::Id watch = 0;
    Loop::Id timer = 0;
    State state = State::kReading;
    std::string in;
    std::string out;
    long long trickleLeft = 0;
    SockAddr peer;
    SockAddr local;
  };

  void OnAccept(int listenFd);
  void OnEvent(uint64_t id, short revents);
  void OnRequest(uint64_t id, Conn& c);
  void Respond(uint64_t id, Conn& c);
  void Flush(uint64_t id, Conn& c);
  void TrickleTick(uint64_t id);
  void Finish(uint64_t id, Conn& c);
  void Close(uint64_t id, const std::string& reason);
  void UpdateEvents(Conn& c);

  Loop& loop_;
  Logger& log_;
  const DeviceConfig& cfg_;
  std::vector<std::pair<int, Loop::Id>> listeners_;
  std::map<uint64_t, Conn> conns_;
  uint64_t nextConn_ = 1;
};

}  // namespace vkdev
