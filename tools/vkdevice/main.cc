// vkdevice: simulated devices for the end-to-end tests (see --help).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "log.h"
#include "loop.h"
#include "options.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &b, 1);
}

void Err(const std::string& text) {
  const std::string s = "vkdevice: " + text + "\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, s.data(), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vkdev::ParseCommandLine(argc, argv);
  if (!parsed.ok()) {
    Err(parsed.error().text + "\nTry 'vkdevice --help' for the options.");
    return 2;
  }
  const vkdev::Config& cfg = parsed.value();
  vkdev::Logger log;
  if (cfg.help) {
    log.Line(vkdev::UsageText());
    return 0;
  }
  if (cfg.printConfig) {
    for (const auto& d : cfg.devices) log.Line(vkdev::Describe(d));
    return 0;
  }
  if (!cfg.logFile.empty()) {
    if (auto e = log.OpenFile(cfg.logFile)) {
      Err(e->text);
      return 1;
    }
  }

  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Err("pipe failed");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vkdev::Loop loop;
  std::vector<std::unique_ptr<vkdev::Device>> devices;
  for (const auto& d : cfg.devices) {
    devices.push_back(std::make_unique<vkdev::Device>(loop, log, d));
    if (auto e = devices.back()->Start()) {
      Err("device " + d.name + ": " + e->text);
      return 1;
    }
  }
  int caught = 0;
  loop.Watch(signalPipe[0], POLLIN, [&](short) {
    unsigned char b = 0;
    if (read(signalPipe[0], &b, 1) == 1) caught = b;
    loop.Stop();
  });
  log.Line("ready devices=" + std::to_string(devices.size()));
  if (!loop.Run()) {
    Err("poll failed");
    return 1;
  }
  log.Line(std::string("exit signal=") + (caught == SIGINT ? "SIGINT" : "SIGTERM"));
  return 0;
}
