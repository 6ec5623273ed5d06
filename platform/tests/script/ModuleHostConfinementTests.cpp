// The module host serves one JavaScript thread: a call from any other thread is caught.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ModuleHost.h"
#include "ScriptEngine.h"
#include "platform/Thread.h"

namespace platform::script::detail {
namespace {

// One call to make on a ModuleHost; its name becomes the suffix of the generated test's name.
struct OffThreadCall {
  const char* name;
  std::function<void(ModuleHost&)> call;
};

// EXPECT_DEATH runs each body in a child process, so the expected abort ends that child and not
// the test binary.
class ModuleHostDeathTest : public ::testing::TestWithParam<OffThreadCall> {};

// The Thread is never started, so the test thread that makes the call is not the host's thread.
// The expected text is a regular expression, which is why its brackets are escaped.
TEST_P(ModuleHostDeathTest, ACallOffTheJavaScriptThreadAbortsNamingIt) {
  EXPECT_DEATH(
      {
        Thread javascript("tests.javascript");  // never started: the calling thread is not it
        ScriptEngine engine([](const ScriptIssue&) {});
        ModuleHost host(engine, {}, javascript);
        GetParam().call(host);
      },
      "expected to run on this thread \\(thread \"tests.javascript\"\\)");
}

// Six instantiations, one for each host method. Each one must abort with the same message naming
// the thread.
INSTANTIATE_TEST_SUITE_P(
    Calls, ModuleHostDeathTest,
    ::testing::Values(
        OffThreadCall{"Install", [](ModuleHost& host) { host.install({}); }},
        OffThreadCall{"Modules", [](ModuleHost& host) { (void)host.modules(); }},
        OffThreadCall{"Settle", [](ModuleHost& host) { host.settle(1, Settlement(Value())); }},
        OffThreadCall{"Forget", [](ModuleHost& host) { host.forget(1); }},
        OffThreadCall{"Deliver", [](ModuleHost& host) { host.deliver(0, "onEvent", {}); }},
        OffThreadCall{"Teardown", [](ModuleHost& host) { host.teardown(); }}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace platform::script::detail
