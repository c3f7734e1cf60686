#pragma once

#include <cstdint>
#include <string>

#include "common/console.h"

namespace vk {

// Where a probe reports that it ended, never waiting. The one that hands it to a probe keeps it
// alive until that end has been reported.
class ProbeEnds {
 public:
  virtual void Post() = 0;

 protected:
  ~ProbeEnds() = default;
};

// The run's output flags: -i (list the devices, open no page) and -v (explain each step).
struct RunFlags {
  bool info = false;
  bool verbose = false;
};

// What a probe tells the search of itself (without -i): once that it started, when its time
// limit begins, and once that it ended, with or without an answer over HTTP.
struct ProbeNews {
  std::string page;       // the device's page address, http://.../DISCOVER.html
  bool ended = false;     // false: the probe started
  bool answered = false;  // it ended with an HTTP answer: page is the device's page to open
};

// Where probes tell what ProbeNews carries; the search's loop takes it in its next turn.
class ProbeNewsSink {
 public:
  virtual void Tell(const ProbeNews& news) = 0;

 protected:
  ~ProbeNewsSink() = default;
};

// The search state of one run: created by the search, shared by reference with every socket of
// the search and every probe, and outliving them all. Only hostFound and the two tallies change
// once the search has started; only the page choice sets hostFound.
struct RunState {
  RunFlags flags;
  Console console;  // where every part of the search prints
  bool hostFound = false;
  ProbeNewsSink* probeNews = nullptr;  // what probes tell the search
  // Tallies for what is said after a search that found nothing: the find requests handed to the
  // system (sent or not), and the datagrams that reached a discovery socket (read or dropped).
  int64_t findRequests = 0;
  int64_t datagramsSeen = 0;
};

}  // namespace vk
