#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/tcp.h"

namespace vk {
namespace {

// The preparation runs once per process, so it is watched in a process of its own that starts
// with a soft open-files limit below the hard one: a burst of probes needs the hard limit, and a
// write to a closed connection must not end the process.
TEST(PrepareProcessForConnectionsDeathTest, RaisesTheSoftLimitAndIgnoresBrokenPipes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) {
    GTEST_SKIP() << "hard open-files limit too low to lower the soft one below it";
  }
  EXPECT_EXIT(
      {
        rlimit low = before;
        low.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(10);
        const size_t allowed = PrepareProcessForConnections();
        rlimit after{};
        if (getrlimit(RLIMIT_NOFILE, &after) != 0) std::_Exit(11);
        if (after.rlim_cur != before.rlim_max) std::_Exit(12);
        if (before.rlim_max != RLIM_INFINITY && allowed != after.rlim_cur) std::_Exit(13);
        struct sigaction pipe {};
        if (sigaction(SIGPIPE, nullptr, &pipe) != 0 || pipe.sa_handler != SIG_IGN) std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClassifySocketErrorTest, ConnectionErrorsByWhatTheyMean) {
  const std::pair<long, SocketErrorKind> cases[] = {
      {ENETUNREACH, SocketErrorKind::kUnreachable},
      {EHOSTUNREACH, SocketErrorKind::kUnreachable},
      {ECONNREFUSED, SocketErrorKind::kRefused},
      {ECONNRESET, SocketErrorKind::kReset},
      {ETIMEDOUT, SocketErrorKind::kTimedOut},
      {EACCES, SocketErrorKind::kOther},
      {0, SocketErrorKind::kOther},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(ClassifySocketError(code), kind) << code;
}

}  // namespace
}  // namespace vk
