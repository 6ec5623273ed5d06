/*
 * Tests a runtime where classes are registered by name through ClassBuilder, with initializers,
 * instance methods and class methods, and objects are created and messaged by selector strings
 * through Runtime. registerAnimals defines TestAnimal and its subclass TestDog, and both fixtures
 * call it in SetUp. The thread test calls it over and over while others send, so registering the
 * same classes again must leave them usable. The tests cover lookup up the parent chain to
 * NSObject, respondsToSelector, blocks as arguments, the Error thrown for bad calls, weak
 * references, and Any's conversions.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/ObjectRuntime.h"

namespace platform::objc {
namespace {

// The one C++ type behind both test classes. The runtime class name is passed through to Object,
// so a TestDog instance reports "TestDog" while still being an Animal.
class Animal : public Object {
 public:
  explicit Animal(std::string className = "TestAnimal") : Object(std::move(className)) {}
  std::string name = "nobody";
};

void registerAnimals() {
  ClassBuilder("TestAnimal")
      .initializer("init", [](const Arguments&) { return std::make_shared<Animal>(); })
      .initializer("initWithName:",
                   [](const Arguments& arguments) {
                     // `arguments[0].string()` reads the first argument as text; the
                     // WrongArgumentKind case shows reading the wrong kind throws instead.
                     auto animal = std::make_shared<Animal>();
                     animal->name = arguments[0].string();
                     return animal;
                   })
      .method("speak", [](Object&, const Arguments&) -> Any { return "..."; })
      .method("name",
              [](Object& self, const Arguments&) -> Any { return static_cast<Animal&>(self).name; })
      .method("describe:with:",
              [](Object&, const Arguments& arguments) -> Any {
                return arguments[0].string() + std::to_string(arguments[1].integer());
              })
      .classMethod("kingdom", [](const Arguments&) -> Any { return "animalia"; })
      .registerClass();
  // A subclass overrides one method and adds one; it has no initializer without arguments.
  ClassBuilder("TestDog", "TestAnimal")
      .initializer("initWithName:",
                   [](const Arguments& arguments) {
                     // TestDog's only initializer takes a name, so `create("TestDog")` with the
                     // default initializer fails even though TestAnimal has `init`.
                     auto dog = std::make_shared<Animal>("TestDog");
                     dog->name = arguments[0].string();
                     return dog;
                   })
      .method("speak", [](Object&, const Arguments&) -> Any { return "woof"; })
      .method("fetch:",
              [](Object&, const Arguments& arguments) -> Any {
                // A callback block, called with a value and an error.
                arguments[0].requiredBlock()({Any("stick"), Any()});
                return Any();
              })
      .registerClass();
}

class ObjectRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { registerAnimals(); }
};

TEST_F(ObjectRuntimeTest, LookUpWalksTheParentChainAndSubclassEntriesWin) {
  ObjectRef animal = Runtime::create("TestAnimal");
  ObjectRef dog = Runtime::create("TestDog", "initWithName:", {"rex"});
  ASSERT_TRUE(animal && dog);
  EXPECT_EQ(dog->className(), "TestDog");

  EXPECT_EQ(Runtime::send(animal, "speak").string(), "...");
  EXPECT_EQ(Runtime::send(dog, "speak").string(), "woof");
  // `name` is found on TestAnimal and works on the dog because its static_cast targets Animal, the
  // type both initializers build.
  EXPECT_EQ(Runtime::send(dog, "name").string(), "rex");  // inherited
  EXPECT_EQ(Runtime::send(dog, "describe:with:", {"n", 4}).string(), "n4");
  EXPECT_EQ(Runtime::sendToClass("TestDog", "kingdom").string(), "animalia");
  EXPECT_EQ(Runtime::send(dog, "className").string(), "TestDog");  // from the root

  EXPECT_TRUE(Runtime::isSubclass("TestDog", "TestAnimal"));
  // TestAnimal was registered without a parent, yet the chain still reaches NSObject, which has
  // none itself.
  EXPECT_TRUE(Runtime::isSubclass("TestDog", "NSObject"));
  EXPECT_FALSE(Runtime::isSubclass("TestAnimal", "TestDog"));
  EXPECT_EQ(Runtime::parentClass("TestDog"), "TestAnimal");
  EXPECT_EQ(Runtime::parentClass("NSObject"), std::nullopt);
}

TEST_F(ObjectRuntimeTest, RespondsToSelectorFollowsTheClassChain) {
  ObjectRef animal = Runtime::create("TestAnimal");
  ObjectRef dog = Runtime::create("TestDog", "initWithName:", {"rex"});
  EXPECT_TRUE(dog->respondsToSelector("fetch:"));
  EXPECT_TRUE(dog->respondsToSelector("name"));
  // `respondsToSelector` finds the inherited `init` even though creating a TestDog through it
  // fails, so lookup and creation treat initializers differently.
  EXPECT_TRUE(dog->respondsToSelector("init"));
  EXPECT_FALSE(animal->respondsToSelector("fetch:"));
  EXPECT_FALSE(animal->respondsToSelector("fetch"));  // the colon is part of the selector
  EXPECT_TRUE(Runtime::send(dog, "respondsToSelector:", {"fetch:"}).boolean());
  EXPECT_FALSE(Runtime::send(animal, "respondsToSelector:", {"fetch:"}).boolean());
  EXPECT_TRUE(Runtime::classRespondsToSelector("TestDog", "kingdom"));
  // Class methods and instance methods are looked up separately: `speak` exists only on instances,
  // and `kingdom` only on the class.
  EXPECT_FALSE(Runtime::classRespondsToSelector("TestDog", "speak"));
}

TEST_F(ObjectRuntimeTest, BlocksCarryCallbacks) {
  ObjectRef dog = Runtime::create("TestDog", "initWithName:", {"rex"});
  std::string received;
  bool errorWasNil = false;
  Runtime::send(dog, "fetch:", {Block::make([&](const Arguments& arguments) {
                  received = arguments[0].string();
                  errorWasNil = arguments[1].isNil();
                })});
  EXPECT_EQ(received, "stick");
  EXPECT_TRUE(errorWasNil);
}

struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
  std::function<void()> call;
  RuntimeErrorCode code;
  std::string textPart;
};

class ObjectRuntimeFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { registerAnimals(); }
};

// `FAIL()` runs only if the call returned normally. An exception other than Error escapes the
// catch and fails the test too.
TEST_P(ObjectRuntimeFailureTest, IsAClearErrorNeverACrash) {
  const FailureCase& c = GetParam();
  try {
    c.call();
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kObjectRuntimeErrorDomain);
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(c.code));
    EXPECT_NE(error.localizedDescription().find(c.textPart), std::string::npos)
        << error.localizedDescription();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectRuntimeFailureTest,
    ::testing::Values(
        FailureCase{
            "UnknownInstanceSelector", [] { Runtime::send(Runtime::create("TestAnimal"), "fly"); },
            RuntimeErrorCode::unrecognizedSelector, "-[TestAnimal fly]: unrecognized selector"},
        FailureCase{"UnknownClassSelector", [] { Runtime::sendToClass("TestAnimal", "fly"); },
                    RuntimeErrorCode::unrecognizedSelector, "+[TestAnimal fly]"},
        FailureCase{"UnknownClass", [] { Runtime::sendToClass("NoSuchClass", "kingdom"); },
                    RuntimeErrorCode::unknownClass, "NoSuchClass"},
        FailureCase{"CreateUnknownClass", [] { Runtime::create("NoSuchClass"); },
                    RuntimeErrorCode::unknownClass, "NoSuchClass"},
        FailureCase{"InitializerIsNotInherited", [] { Runtime::create("TestDog"); },
                    RuntimeErrorCode::unrecognizedSelector, "init"},
        FailureCase{"TooFewArguments",
                    [] { Runtime::send(Runtime::create("TestAnimal"), "describe:with:", {"x"}); },
                    RuntimeErrorCode::badArguments, "expects 2 argument(s), got 1"},
        FailureCase{"WrongArgumentKind",
                    [] {
                      // The second argument is text where `describe:with:` reads an integer, so it
                      // fails with badArguments rather than converting it.
                      Runtime::send(Runtime::create("TestAnimal"), "describe:with:", {"x", "y"});
                    },
                    RuntimeErrorCode::badArguments, "expected an integer"},
        FailureCase{"NilReceiver", [] { Runtime::send(ObjectRef(), "speak"); },
                    RuntimeErrorCode::nilReceiver, "nil receiver"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(ObjectRuntimeTest, WeakReferenceReadsNilOnceTheObjectIsGone) {
  ObjectRef animal = Runtime::create("TestAnimal");
  // Holding `weak` must not keep the object alive: once the only ObjectRef is reset, `load`
  // returns null.
  WeakReference weak(animal);
  EXPECT_EQ(weak.load(), animal);
  animal.reset();
  EXPECT_EQ(weak.load(), nullptr);
}

TEST_F(ObjectRuntimeTest, RegistersAndSendsFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Only thread 0 re-registers, 200 times, while all four threads create and message dogs;
        // every `speak` must still answer "woof".
        if (t == 0) registerAnimals();
        ObjectRef dog = Runtime::create("TestDog", "initWithName:", {"rex"});
        EXPECT_EQ(Runtime::send(dog, "speak").string(), "woof");
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(ObjectRuntimeAnyTest, ReadsAndDescribesEachKind) {
  EXPECT_TRUE(Any().isNil());
  EXPECT_TRUE(Any(Value()).isNil());
  EXPECT_TRUE(Any(std::optional<std::string>()).isNil());
  EXPECT_EQ(Any(std::optional<std::string>("x")).string(), "x");
  EXPECT_EQ(Any(3).integer(), 3);
  // 3.0 converts to integer 3 because it has no fraction, while 3.5 throws instead of being
  // truncated.
  EXPECT_EQ(Any(3.0).integer(), 3);
  EXPECT_THROW(Any(3.5).integer(), Error);
  EXPECT_EQ(Any(Data{1, 2}).data(), (Data{1, 2}));
  EXPECT_EQ(Any(Error("D", 7)).optionalError()->code(), 7);
  EXPECT_EQ(Any().optionalError(), std::nullopt);
  EXPECT_EQ(Any().optionalBlock(), nullptr);
  // A non-nil Any describes itself as the matching Value does, and nil describes itself as "nil".
  EXPECT_EQ(Any("x").description(), Value("x").debugDescription());
  EXPECT_EQ(Any().description(), "nil");
}

}  // namespace
}  // namespace platform::objc
