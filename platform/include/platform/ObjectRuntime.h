// The object runtime: classes registered by name with their parent class, each with a table of
// selectors that map to C++ operations, so that a component can call another "by selector" (and
// ask first whether it responds) without knowing its C++ type.
//
//   ClassBuilder("Greeter")                       // parent "NSObject"
//       .initializer("init", [](const Arguments&) { return std::make_shared<Greeter>(); })
//       .method("greet:", [](Object& self, const Arguments& args) -> Any {
//         return "hi " + args.at(0).string();
//       })
//       .classMethod("shared", [](const Arguments&) -> Any { return Greeter::sharedObject(); })
//       .registerClass();
//   ObjectRef greeter = Runtime::create("Greeter");
//   Any answer = Runtime::send(*greeter, "greet:", {"you"});
//
// Arguments and results are `Any`: nothing (nil), a platform value (numbers, texts, bytes, maps,
// lists), an error object, a callable `Block`, or another runtime object. A C++ class takes part by
// deriving from `Object` and naming its runtime class.
//
// Look-up walks the parent chain, so a subclass's entry wins. Sending a selector that the object's
// class chain lacks, to a class that is not registered, or with the wrong number or kind of
// arguments throws a `platform::Error` of the domain `kObjectRuntimeErrorDomain`; it never
// crashes. Registration and sending may happen on any thread; the operation runs on the caller's
// thread, with no lock of the runtime held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::objc {

// Domain of the runtime's own failures, with these codes.
inline constexpr std::string_view kObjectRuntimeErrorDomain = "PlatformObjectRuntime";
enum class RuntimeErrorCode : std::int64_t {
  unknownClass = 1,
  unrecognizedSelector = 2,
  badArguments = 3,
  nilReceiver = 4,
};
// The root class that every registered class descends from.
inline constexpr std::string_view kRootClassName = "NSObject";

class Object;
class Block;
using ObjectRef = std::shared_ptr<Object>;

// One argument or result of a selector call.
class Any {
 public:
  Any() = default;  // nil
  Any(std::nullptr_t) {}
  Any(Value value) : storage_(std::move(value)) {}
  Any(const char* text) : storage_(Value(text)) {}
  Any(std::string text) : storage_(Value(std::move(text))) {}
  Any(bool flag) : storage_(Value(flag)) {}
  Any(int number) : storage_(Value(number)) {}
  Any(long number) : storage_(Value(number)) {}
  Any(long long number) : storage_(Value(number)) {}
  Any(unsigned int number) : storage_(Value(number)) {}
  Any(unsigned long number) : storage_(Value(number)) {}
  Any(unsigned long long number) : storage_(Value(number)) {}
  Any(double number) : storage_(Value(number)) {}
  Any(Data bytes) : storage_(Value(std::move(bytes))) {}
  Any(Dictionary map) : storage_(Value(std::move(map))) {}
  Any(Error error) : storage_(std::move(error)) {}
  Any(std::shared_ptr<Block> block) : storage_(std::move(block)) {
    if (!std::get<BlockRef>(storage_)) storage_ = std::monostate{};
  }
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Any(std::shared_ptr<T> object) : Any(std::static_pointer_cast<Object>(std::move(object))) {}
  Any(ObjectRef object) : storage_(std::move(object)) {
    if (!std::get<ObjectRef>(storage_)) storage_ = std::monostate{};
  }
  template <typename T>
  Any(std::optional<T> maybe) {
    if (maybe) *this = Any(std::move(*maybe));
  }

  // Nil, and also a null platform value.
  bool isNil() const;
  // Nothing when this holds something else.
  const Value* value() const { return std::get_if<Value>(&storage_); }
  const Error* error() const { return std::get_if<Error>(&storage_); }
  std::shared_ptr<Block> block() const;
  ObjectRef object() const;

  // Checked readings for operations: each throws the runtime's bad-arguments error naming the
  // expected kind when the value is of another kind.
  const std::string& string() const;
  std::optional<std::string> optionalString() const;  // nil or a text
  std::int64_t integer() const;                       // any number with an integral value
  double number() const;
  bool boolean() const;  // a boolean or a number
  const Data& data() const;
  const Dictionary& dictionary() const;
  std::optional<Error> optionalError() const;    // nil or an error
  std::shared_ptr<Block> optionalBlock() const;  // nil or a block; a null pointer for nil
  Block& requiredBlock() const;

  // "nil", the value's description, "<error domain code>", "<block>", "<ClassName object>".
  std::string description() const;

 private:
  using BlockRef = std::shared_ptr<Block>;
  std::variant<std::monostate, Value, Error, BlockRef, ObjectRef> storage_;
};

using Arguments = std::vector<Any>;

// A callable block: what the platform's selector forms take for completions and callbacks. It
// runs on the thread that calls it.
class Block {
 public:
  using Function = std::function<Any(const Arguments&)>;

  explicit Block(Function function) : function_(std::move(function)) {}
  static std::shared_ptr<Block> make(Function function) {
    return std::make_shared<Block>(std::move(function));
  }
  // A block whose results nobody reads (a callback returning nothing).
  static std::shared_ptr<Block> make(std::function<void(const Arguments&)> function);
  // Picks the right form for a lambda returning nothing or an `Any`.
  template <typename F>
  requires std::is_invocable_r_v<Any, F, const Arguments&> &&
      (!std::is_void_v<std::invoke_result_t<F, const Arguments&>>)&&(
          !std::is_same_v<std::decay_t<F>,
                          Function>)static std::shared_ptr<Block> make(F function) {
    return make(Function(std::move(function)));
  }

  Any operator()(const Arguments& arguments) const { return function_(arguments); }

 private:
  Function function_;
};

// The base of every runtime object. The runtime class name is fixed at construction.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(std::string className = std::string(kRootClassName))
      : className_(std::move(className)) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const std::string& className() const { return className_; }
  bool respondsToSelector(std::string_view selector) const;

 private:
  const std::string className_;
};

// A runtime object standing for a C++ object that does not derive from `Object` (a component
// shared through std::shared_ptr). Operations reach the wrapped object through `unwrap`.
template <typename T>
class Wrapper : public Object {
 public:
  Wrapper(std::string className, std::shared_ptr<T> wrapped)
      : Object(std::move(className)), wrapped_(std::move(wrapped)) {}

  const std::shared_ptr<T>& wrapped() const { return wrapped_; }

  // The object wrapped by `self`; the runtime's bad-arguments error when `self` wraps another
  // type (a subclass registered over a different C++ class).
  static T& unwrap(Object& self);

 private:
  std::shared_ptr<T> wrapped_;
};

// A weak reference to a runtime object that any thread may read or replace.
class WeakReference {
 public:
  WeakReference() = default;
  explicit WeakReference(const ObjectRef& object) : object_(object) {}

  ObjectRef load() const {
    std::lock_guard lock(mutex_);
    return object_.lock();
  }
  void store(const ObjectRef& object) {
    std::lock_guard lock(mutex_);
    object_ = object;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Object> object_;
};

using Method = std::function<Any(Object& self, const Arguments& arguments)>;
using ClassMethod = std::function<Any(const Arguments& arguments)>;
using Initializer = std::function<ObjectRef(const Arguments& arguments)>;

// Describes one class for registration; each table entry is one selector.
class ClassBuilder {
 public:
  explicit ClassBuilder(std::string name, std::string parent = std::string(kRootClassName));

  // The number of arguments is the number of colons in the selector; the runtime checks it.
  ClassBuilder& method(std::string selector, Method method);
  ClassBuilder& classMethod(std::string selector, ClassMethod method);
  // Initializers belong to their own class: they are not inherited, so a class without "init"
  // cannot be created without arguments.
  ClassBuilder& initializer(std::string selector, Initializer initializer);

  // Adds the class, replacing an earlier registration of the same name. The parent need not be
  // registered yet; look-ups treat a missing parent as the end of the chain.
  void registerClass();

  // The runtime's record of the class.
  struct Definition;

 private:
  std::shared_ptr<Definition> definition_;
};

class Runtime {
 public:
  Runtime() = delete;

  static bool isClassRegistered(std::string_view name);
  // The parent's name; nothing for the root class and for unknown classes.
  static std::optional<std::string> parentClass(std::string_view name);
  // True when `name` is `ancestor` or descends from it.
  static bool isSubclass(std::string_view name, std::string_view ancestor);

  static bool classRespondsToSelector(std::string_view className, std::string_view selector);
  static bool instancesRespondToSelector(std::string_view className, std::string_view selector);
  static bool respondsToSelector(const Object& object, std::string_view selector) {
    return instancesRespondToSelector(object.className(), selector);
  }

  // Sends an instance selector. Throws the runtime's error when the object's class chain lacks
  // it, or when the arguments do not fit.
  static Any send(Object& object, std::string_view selector, const Arguments& arguments = {});
  // The same to a possibly empty reference: nil receivers throw `nilReceiver`.
  static Any send(const ObjectRef& object, std::string_view selector,
                  const Arguments& arguments = {});
  // Sends a class selector (looked up along the parent chain).
  static Any sendToClass(std::string_view className, std::string_view selector,
                         const Arguments& arguments = {});
  // Creates an instance with one of the class's own initializers.
  static ObjectRef create(std::string_view className, std::string_view initializer = "init",
                          const Arguments& arguments = {});

  // The runtime's error for an operation that received the wrong arguments.
  static Error badArguments(std::string description);
};

template <typename T>
T& Wrapper<T>::unwrap(Object& self) {
  auto* wrapper = dynamic_cast<Wrapper<T>*>(&self);
  if (!wrapper || !wrapper->wrapped_) {
    throw Runtime::badArguments(self.className() + " does not wrap the expected object");
  }
  return *wrapper->wrapped_;
}

// The number of arguments a selector takes: the number of its colons.
std::size_t selectorArgumentCount(std::string_view selector);

}  // namespace platform::objc
