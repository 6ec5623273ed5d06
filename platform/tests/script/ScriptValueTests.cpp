// How values cross between scripts and native code, both ways.
#include <gtest/gtest.h>

#include <cmath>

#include "ScriptTestSupport.h"
#include "platform/script/Module.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/TestNames.h"

namespace platform::script {
namespace {

using testing::evaluate;

// A script expression and the Value it must become on the native side.
struct ToNativeCase {
  std::string expression;
  Value expected;
};

// One runtime serves every case of the suite. It is made once in SetUpTestSuite and released in
// TearDownTestSuite, so no case may depend on global state left by another.
class ScriptToNativeTest : public ::testing::TestWithParam<ToNativeCase> {
 protected:
  static void SetUpTestSuite() { runtime_ = ScriptRuntime::make({}); }
  static void TearDownTestSuite() { runtime_.reset(); }
  static std::shared_ptr<ScriptRuntime> runtime_;
};
std::shared_ptr<ScriptRuntime> ScriptToNativeTest::runtime_;

TEST_P(ScriptToNativeTest, Converts) {
  // The parentheses make the text an expression, so a leading brace reads as an object literal,
  // not a block.
  const auto result = evaluate(*runtime_, "(" + GetParam().expression + ")");
  ASSERT_FALSE(result.exception) << result.exception->message;
  EXPECT_EQ(result.value, GetParam().expected) << result.value.debugDescription();
}

// Integral numbers up to 2^53 in magnitude become int64, and -0 becomes 0. 2^53 + 2 stays a
// double. A lone surrogate becomes U+FFFD. Functions turn into null in arrays; in objects,
// undefined members, methods and symbol keys are dropped. Date milliseconds become seconds (1500
// ms gives 1.5). A subarray converts only its viewed bytes, while a buffer converts whole. BigInts
// map to uint64 or to a signed integer.
INSTANTIATE_TEST_SUITE_P(
    Values, ScriptToNativeTest,
    ::testing::Values(
        ToNativeCase{"null", Value()}, ToNativeCase{"undefined", Value()},
        ToNativeCase{"true", Value(true)}, ToNativeCase{"7", Value(7)},
        ToNativeCase{"-0", Value(0)}, ToNativeCase{"1.5", Value(1.5)},
        ToNativeCase{"2 ** 53", Value(std::int64_t{9007199254740992})},
        ToNativeCase{"-(2 ** 53)", Value(std::int64_t{-9007199254740992})},
        ToNativeCase{"2 ** 53 + 2", Value(9007199254740994.0)}, ToNativeCase{"1e300", Value(1e300)},
        ToNativeCase{"Infinity", Value(INFINITY)}, ToNativeCase{"'héllo 😀'", Value("héllo 😀")},
        ToNativeCase{"'a\\u0000b'", Value(std::string("a\0b", 3))},
        ToNativeCase{"'\\uD800x'", Value("\xEF\xBF\xBDx")},
        ToNativeCase{"[1, 'a', null, undefined, () => 1]",
                     Value(Array{Value(1), Value("a"), Value(), Value(), Value()})},
        ToNativeCase{"({ b: 1, a: { c: [true] }, u: undefined, f() {}, [Symbol('s')]: 1 })",
                     Value(Dictionary{{"b", 1}, {"a", Dictionary{{"c", Array{Value(true)}}}}})},
        ToNativeCase{"new Date(1500)", Value(Date{1.5})},
        ToNativeCase{"new Uint8Array([1, 2, 255])", Value(Data{1, 2, 255})},
        ToNativeCase{"new Uint8Array([1, 2, 3, 4]).subarray(1, 3)", Value(Data{2, 3})},
        ToNativeCase{"new Uint8Array([9, 8]).buffer", Value(Data{9, 8})},
        ToNativeCase{"12345678901234567890n", Value(std::uint64_t{12345678901234567890u})},
        ToNativeCase{"-5n", Value(-5)}),
    [](const auto& param) { return platform::testing::testNameFrom(param.param.expression); });

// NaN converts to a double, not to null or an integer.
TEST_F(ScriptToNativeTest, NaNStaysADouble) {
  const auto result = evaluate(*runtime_, "NaN");
  ASSERT_TRUE(result.value.asDouble());
  EXPECT_TRUE(std::isnan(*result.value.asDouble()));
}

// Native values as scripts see them: each case's predicate must hold for `value(i)`.
struct ToScriptCase {
  // What Fixtures.value(i) hands to the script for the case at index i.
  Value value;
  std::string predicate;
  // What comes back when the script hands the value to native code again, if not the value.
  std::optional<Value> back = std::nullopt;
};

// `levels` arrays, each holding the next, around `core`.
Value nestedArrays(int levels, Value core) {
  // Each pass wraps the value once: nestedArrays(2, x) is [[x]].
  Value value = std::move(core);
  for (int i = 0; i < levels; ++i) value = Array{std::move(value)};
  return value;
}

// Built once on first use. Case indices serve as test parameters and Fixtures.value arguments, and
// the list's size and predicates are read when tests are instantiated.
const std::vector<ToScriptCase>& toScriptCases() {
  static const std::vector<ToScriptCase> cases{
      {Value(), "v === null"},
      {Value(false), "v === false"},
      {Value(-12), "v === -12"},
      {Value(std::uint64_t{18446744073709551615u}), "v === 2 ** 64", Value(18446744073709551616.0)},
      {Value(0.25), "v === 0.25"},
      {Value("é😀"), "v === 'é😀'"},
      {Value(std::string("a\0b", 3)), "v.length === 3 && v.charCodeAt(1) === 0"},
      {Value("\xFF"), "v === '\\uFFFD'", Value("\xEF\xBF\xBD")},
      {Value(Data{1, 2}), "v instanceof Uint8Array && v.length === 2 && v[1] === 2"},
      {Value(Date{1.5}), "v instanceof Date && v.getTime() === 1500"},
      // Whole milliseconds before 1970 whose product with 1000 falls just short.
      {Value(Date{-4.095}), "v.getTime() === -4095"},
      {Value(Date{-271333616.678}), "v.getTime() === -271333616678"},
      // Finer than a millisecond: cut toward zero, as the Date constructor does.
      {Value(Date{-0.0019}), "v.getTime() === -1", Value(Date{-0.001})},
      {Value(Array{Value(1), Value("x"), Value()}), "JSON.stringify(v) === '[1,\"x\",null]'"},
      {Value(Dictionary{{"z", 1}, {"a", Dictionary{{"b", Array{}}}}, {Value(3), "skipped"}}),
       "JSON.stringify(v) === '{\"z\":1,\"a\":{\"b\":[]}}'",
       Value(Dictionary{{"z", 1}, {"a", Dictionary{{"b", Array{}}}}})},
      // A "__proto__" key is an own member like any other, not the object's prototype.
      {Value(Dictionary{{"__proto__", Dictionary{{"x", 1}}}, {"a", 2}}),
       "Object.keys(v).join() === '__proto__,a' && v.__proto__.x === 1 && "
       "Object.getPrototypeOf(v) === Object.prototype"},
      // Bytes and dates are not containers: at the deepest level they still cross both ways.
      {nestedArrays(64, Value(Data{7})),
       "(() => { for (let d = 0; d < 64; ++d) v = v[0]; return v instanceof Uint8Array; })()"},
      {nestedArrays(64, Value(Date{2.5})),
       "(() => { for (let d = 0; d < 64; ++d) v = v[0]; return v.getTime() === 2500; })()"},
      // A hostile payload: nesting past 64 levels is cut off rather than exhausting the stack.
      {nestedArrays(1000, Value(1)),
       "(() => { let d = 0; while (Array.isArray(v)) { v = v[0]; ++d; } return d === 64 && v === "
       "null; })()",
       nestedArrays(64, Value())},
  };
  return cases;
}

// value(i) returns case i to the script. echo returns its argument, so a script value makes the
// full native-to-script-to-native round trip.
class FixtureValues : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("Fixtures")
        .syncFunction(
            "value", {Argument::integer()},
            [](const Array& args) -> Value {
              // at() throws on an index outside the case list.
              return toScriptCases().at(static_cast<std::size_t>(*args[0].asInt64())).value;
            })
        .syncFunction("echo", {Argument::any()},
                      [](const Array& args) -> Value { return args[0]; });
  }
};

class NativeToScriptTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    // The module is registered by class under the name "Fixtures", which scripts reach as
    // NativeModules.Fixtures.
    runtime_ = ScriptRuntime::make({std::nullopt, {ModuleClass::of<FixtureValues>("Fixtures")}});
  }
  static void TearDownTestSuite() { runtime_.reset(); }
  static std::shared_ptr<ScriptRuntime> runtime_;
};
std::shared_ptr<ScriptRuntime> NativeToScriptTest::runtime_;

TEST_P(NativeToScriptTest, ScriptSeesTheValue) {
  const auto& testCase = toScriptCases()[GetParam()];
  const std::string index = std::to_string(GetParam());
  // For case 0 this evaluates "((v) => v === null)(NativeModules.Fixtures.value(0))".
  const auto seen = evaluate(*runtime_, "((v) => " + testCase.predicate +
                                            ")(NativeModules.Fixtures.value(" + index + "))");
  EXPECT_EQ(seen.value, Value(true)) << testCase.value.debugDescription();
  // And back again.
  const auto echoed = evaluate(
      *runtime_, "NativeModules.Fixtures.echo(NativeModules.Fixtures.value(" + index + "))");
  // back holds what a lossy round trip returns. For example, uint64 max returns as the double
  // 2^64, and the 1000-deep array returns cut to 64 levels ending in null.
  EXPECT_EQ(echoed.value, testCase.back.value_or(testCase.value))
      << echoed.value.debugDescription();
}

// Script-to-native conversion refuses rather than trims: a length of 2^32-1 gives RangeError, and
// 100 levels of nesting give TypeError. Native-to-script conversion, by contrast, cuts deep
// nesting off at 64.
TEST_F(NativeToScriptTest, ValuesThatCannotCrossGiveTheScriptAnError) {
  const auto seen = evaluate(*runtime_, R"JS(
    const sparse = []; sparse.length = 2 ** 32 - 1;
    const deep = []; let inner = deep; for (let i = 0; i < 100; ++i) { inner.push([]); inner = inner[0]; }
    [sparse, deep].map((v) => {
      try { NativeModules.Fixtures.echo(v); return 'crossed'; } catch (e) { return e.name; }
    })
  )JS");
  EXPECT_EQ(seen.value, Value(Array{Value("RangeError"), Value("TypeError")}));
}

// Range yields one test per case index, named from its predicate through testNameFrom.
INSTANTIATE_TEST_SUITE_P(Values, NativeToScriptTest,
                         ::testing::Range<std::size_t>(0, toScriptCases().size()),
                         [](const auto& param) {
                           return platform::testing::testNameFrom(
                               toScriptCases()[param.param].predicate);
                         });

}  // namespace
}  // namespace platform::script
