/*
 * Runs real programs through runProcess to check four things: stdout and stderr come back merged
 * in one output, and arguments pass without a shell. A missing program is an error, and the time
 * limit ends a slow child. The run also ends when the direct child exits, even while a background
 * process still holds the pipe, and a signal the caller has blocked still reaches the child.
 */
#include "platform/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace nerin::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunProcess, CollectsOutputAndHowItEnded) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, milliseconds(5000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->output, "out\nerr\n");
  // describeRun puts the exit code before the output and drops the output's final line feed.
  EXPECT_EQ(describeRun(*r), "退出码 3: out\nerr");

  // Arguments reach the program as they are: no shell in between.
  auto lit = runProcess({"printf", "%s|", "a b", "$HOME", ";", "`x`"}, milliseconds(5000));
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->ok());
  EXPECT_EQ(lit->output, "a b|$HOME|;|`x`|");

  auto missing = runProcess({"nerin-no-such-program"}, milliseconds(1000));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("启动 nerin-no-such-program 失败"), std::string::npos);
}

TEST(RunProcess, BoundedInTimeEvenWhenADaemonKeepsTheOutputOpen) {
  auto t0 = std::chrono::steady_clock::now();
  auto slow = runProcess({"sleep", "5"}, milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timedOut);
  EXPECT_FALSE(slow->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));

  // The child ends at once but leaves a process holding the pipe: the run ends with the child.
  t0 = std::chrono::steady_clock::now();
  auto bg = runProcess({"sh", "-c", "sleep 3 & echo started"}, milliseconds(10000));
  ASSERT_TRUE(bg);
  EXPECT_TRUE(bg->ok());
  EXPECT_EQ(bg->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
}

TEST(RunProcess, ChildTakesStopSignalsTheCallerBlocks) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM stays blocked only around the call; a child that kept this mask would leave its own
  // kill pending and exit normally after the sleep.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto r = runProcess({"sh", "-c", "kill -TERM $$; sleep 2"}, milliseconds(5000));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
  // A run ended by a signal reports exit code -1.
  EXPECT_EQ(r->exitCode, -1);
}

}  // namespace
}  // namespace nerin::platform
