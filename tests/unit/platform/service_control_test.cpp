/*
 * Drives the systemctl wrapper through a fake that gives every call one scripted result and
 * records each argument list. It checks how serviceStateName turns show output into a state word
 * or an error, and how stop, enable and start build their arguments and failure messages.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

namespace nerin::platform {
namespace {

// A systemctl that answers every call with one scripted result and records the arguments.
struct ScriptedSystemctl {
  std::vector<std::vector<std::string>> calls;
  Result<ProcessResult> answer = ProcessResult{0, 0, false, ""};
  // The callback captures this, so the fake must outlive the Systemctl; changing answer between
  // calls changes what the next call sees.
  Systemctl make() {
    return Systemctl([this](const std::vector<std::string>& args, std::chrono::milliseconds) {
      calls.push_back(args);
      return answer;
    });
  }
};

TEST(ServiceStateName, WordsForEachStateAndTheErrors) {
  struct Case {
    const char* show;
    const char* word;
  };
  // failed reads like inactive; an unknown ActiveState comes back as a message carrying both
  // ActiveState and SubState.
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\n", "运行中"},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", "已停止"},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", "已停止"},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n", "启动中"},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", "停止中"},
      {"LoadState=loaded\nActiveState=maintenance\nSubState=x\n", "状态码 maintenance/x"},
  };
  ScriptedSystemctl fake;
  Systemctl sc = fake.make();
  for (const auto& c : cases) {
    fake.answer = ProcessResult{0, 0, false, c.show};
    auto w = serviceStateName(sc);
    ASSERT_TRUE(w) << c.show;
    EXPECT_EQ(*w, c.word);
  }
  // Every case issues the same show call; only the last is checked.
  EXPECT_EQ(fake.calls.back(),
            (std::vector<std::string>{"show", "--property=LoadState,ActiveState,SubState",
                                      "nerin-gateway.service"}));

  fake.answer = ProcessResult{0, 0, false, "LoadState=not-found\nActiveState=inactive\nSubState=dead\n"};
  // LoadState=not-found becomes an error even though the run itself succeeded.
  EXPECT_EQ(serviceStateName(sc).error().message, "服务未安装");

  // No systemd to talk to, or not allowed to: the connection error with systemctl's words.
  fake.answer = ProcessResult{1, 0, false,
                              "System has not been booted with systemd as init system (PID 1). Can't operate.\n"};
  // A nonzero exit is reported with the full command line, the exit code and the output, whose
  // trailing line feed is dropped.
  EXPECT_EQ(serviceStateName(sc).error().message,
            "连接服务控制器失败(需管理员权限): systemctl show --property=LoadState,ActiveState,SubState "
            "nerin-gateway.service: 退出码 1: System has not been booted with systemd as init system "
            "(PID 1). Can't operate.");
  fake.answer = std::unexpected(Error{"启动 systemctl 失败: No such file or directory", 2});
  // A failure to start systemctl keeps its own message after the same prefix.
  EXPECT_EQ(serviceStateName(sc).error().message,
            "连接服务控制器失败(需管理员权限): 启动 systemctl 失败: No such file or directory");
  fake.answer = ProcessResult{0, 0, false, "garbage"};
  // Output with no properties is an error.
  EXPECT_FALSE(serviceStateName(sc));
}

TEST(Systemctl, StopWithoutWaitingAndFailuresCarryTheOutput) {
  ScriptedSystemctl fake;
  Systemctl sc = fake.make();
  ASSERT_TRUE(sc.stop("nerin-gateway.service", /*wait=*/false));
  ASSERT_TRUE(sc.enable("nerin-gateway-watchdog.timer", /*now=*/true));
  // wait=false adds --no-block and now=true adds --now, both before the unit name.
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{
                            {"stop", "--no-block", "nerin-gateway.service"},
                            {"enable", "--now", "nerin-gateway-watchdog.timer"}}));
  // A run flagged as timed out becomes an error naming the command.
  fake.answer = ProcessResult{-1, 0, true, ""};
  EXPECT_EQ(sc.start("nerin-gateway.service").error().message,
            "systemctl start nerin-gateway.service: 超时未结束,已强制终止");
}

}  // namespace
}  // namespace nerin::platform
