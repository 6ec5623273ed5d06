/*
 * Implements a small message-sending runtime. Classes are built with ClassBuilder, copied into a
 * process-wide Registry keyed by name, and looked up by name on every send. Instance methods,
 * class methods and initializers sit in three separate tables; send and the respondsTo queries
 * search the class and then each parent in turn, while create uses only the named class's own
 * initializers. Each call first checks that the argument count matches the colons in the selector,
 * and Any converts arguments to typed values, raising the runtime's badArguments error on a
 * mismatch. The registry starts with a root class that provides init, respondsToSelector: and
 * className.
 */
#include "platform/ObjectRuntime.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

namespace platform::objc {

namespace {

Error runtimeError(RuntimeErrorCode code, std::string description) {
  return Error::withDescription(std::string(kObjectRuntimeErrorDomain),
                                static_cast<std::int64_t>(code), std::move(description));
}

}  // namespace

struct ClassBuilder::Definition {
  std::string name;
  // An empty parent marks a class with no parent, where every walk stops.
  std::string parent;
  // std::less<> makes the maps transparent, so lookups with a string_view need no temporary
  // string.
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> methods;
  std::map<std::string, std::shared_ptr<const ClassMethod>, std::less<>> classMethods;
  std::map<std::string, std::shared_ptr<const Initializer>, std::less<>> initializers;
};

namespace {

using Definition = ClassBuilder::Definition;

// Readers take a shared lock and registration takes a unique one. Entries are shared pointers to
// const definitions, so a caller keeps the definition it found even if the name is registered
// again meanwhile.
class Registry {
 public:
  static Registry& shared() {
    static Registry* registry = new Registry();  // never destroyed: used until the process ends
    return *registry;
  }

  void add(std::shared_ptr<const Definition> definition) {
    std::unique_lock lock(mutex_);
    // Registering an existing name replaces the previous definition; sends already holding the old
    // one finish with it.
    classes_[definition->name] = std::move(definition);
  }

  std::shared_ptr<const Definition> find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    auto found = classes_.find(name);
    return found == classes_.end() ? nullptr : found->second;
  }

  // Walks from `name` to the root; `visit` returns true to stop.
  template <typename Visit>
  void walk(std::string_view name, Visit visit) const {
    // Each step locks separately through find, so visit runs without the registry lock and may
    // itself query the registry.
    std::string current(name);
    // A chain longer than the number of classes has a cycle; stop there.
    std::size_t steps = 0;
    while (true) {
      auto definition = find(current);
      // An unknown name ends the walk quietly, including an unknown parent partway up a chain.
      if (!definition || visit(*definition)) return;
      // Example: with the root plus classes A and B naming each other as parent, count() is 3; the
      // walk visits A, B, A, B, and the fourth increment makes steps 4, above 3, ending it.
      if (definition->parent.empty() || ++steps > count()) return;
      current = definition->parent;
    }
  }

  std::size_t count() const {
    std::shared_lock lock(mutex_);
    return classes_.size();
  }

 private:
  // The root is inserted directly, without ClassBuilder, and has no parent, so every walk that
  // reaches it ends there.
  Registry() {
    auto root = std::make_shared<Definition>();
    root->name = std::string(kRootClassName);
    root->methods["init"] = std::make_shared<const Method>(
        [](Object& self, const Arguments&) -> Any { return self.shared_from_this(); });
    root->methods["respondsToSelector:"] =
        std::make_shared<const Method>([](Object& self, const Arguments& arguments) -> Any {
          // at(0) can throw std::out_of_range, which runChecked turns into badArguments;
          // checkCount has already required one argument for this selector.
          return self.respondsToSelector(arguments.at(0).string());
        });
    root->methods["className"] = std::make_shared<const Method>(
        [](Object& self, const Arguments&) -> Any { return self.className(); });
    root->initializers["init"] = std::make_shared<const Initializer>(
        [](const Arguments&) { return std::make_shared<Object>(); });
    classes_[root->name] = std::move(root);
  }

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Definition>, std::less<>> classes_;
};

// Returns the first entry found for the selector, searching the class before its ancestors, so a
// subclass overrides its parents. The member pointer chooses which of the three tables is
// searched. An unknown class or a selector absent from the whole chain yields an empty pointer.
template <typename Table>
auto lookUp(std::string_view className, std::string_view selector, Table Definition::*table) ->
    typename Table::mapped_type {
  typename Table::mapped_type result;
  Registry::shared().walk(className, [&](const Definition& definition) {
    auto found = (definition.*table).find(selector);
    if (found == (definition.*table).end()) return false;
    result = found->second;
    return true;
  });
  return result;
}

void checkCount(std::string_view receiver, std::string_view selector, const Arguments& arguments) {
  // Arguments must match the colons exactly: "setValue:forKey:" takes 2, "init" takes 0; a
  // mismatch fails before the method runs.
  const std::size_t expected = selectorArgumentCount(selector);
  if (arguments.size() != expected) {
    throw runtimeError(RuntimeErrorCode::badArguments,
                       std::string(receiver) + " " + std::string(selector) + ": expects " +
                           std::to_string(expected) + " argument(s), got " +
                           std::to_string(arguments.size()));
  }
}

// An operation that reads an argument of the wrong kind fails with the runtime's error; other
// errors pass unchanged.
template <typename Call>
Any runChecked(std::string_view receiver, std::string_view selector, const Arguments& arguments,
               Call call) {
  checkCount(receiver, selector, arguments);
  // Only std::out_of_range, as thrown by at() past the end, is translated; the Any accessors
  // already throw the runtime's badArguments error, and anything else passes unchanged.
  try {
    return call();
  } catch (const std::out_of_range&) {
    throw runtimeError(RuntimeErrorCode::badArguments,
                       std::string(receiver) + " " + std::string(selector) + ": missing argument");
  }
}

}  // namespace

std::size_t selectorArgumentCount(std::string_view selector) {
  // Every colon counts, wherever it appears in the selector.
  return static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
}

// --- Any ---

bool Any::isNil() const {
  // Both an empty Any and a wrapped null Value count as nil.
  if (std::holds_alternative<std::monostate>(storage_)) return true;
  const Value* v = value();
  return v && v->isNull();
}

std::shared_ptr<Block> Any::block() const {
  // Yields null for any other kind instead of throwing, unlike the typed accessors below.
  const BlockRef* block = std::get_if<BlockRef>(&storage_);
  return block ? *block : nullptr;
}

ObjectRef Any::object() const {
  const ObjectRef* object = std::get_if<ObjectRef>(&storage_);
  return object ? *object : nullptr;
}

namespace {
[[noreturn]] void wrongKind(std::string_view expected, const Any& actual) {
  throw Runtime::badArguments("expected " + std::string(expected) + ", got " +
                              actual.description());
}
}  // namespace

// Each typed accessor either returns the wrapped value or throws badArguments naming the expected
// kind and a description of what was there.
const std::string& Any::string() const {
  if (const Value* v = value()) {
    if (const std::string* text = v->asString()) return *text;
  }
  wrongKind("a text", *this);
}

std::optional<std::string> Any::optionalString() const {
  if (isNil()) return std::nullopt;
  return string();
}

std::int64_t Any::integer() const {
  if (const Value* v = value()) {
    if (v->isInteger()) {
      if (auto number = v->toInt64()) return *number;
    }
    // A double converts only when it has no fractional part: 3.0 gives 3, while 3.5 fails the
    // round trip and is rejected.
    if (const double* real = v->asDouble();
        real && *real == static_cast<double>(static_cast<std::int64_t>(*real))) {
      return static_cast<std::int64_t>(*real);
    }
  }
  wrongKind("an integer", *this);
}

double Any::number() const {
  // Integers and doubles are both accepted, converted to double.
  if (const Value* v = value(); v && v->isNumber()) return *v->toDouble();
  wrongKind("a number", *this);
}

bool Any::boolean() const {
  if (const Value* v = value()) {
    if (const bool* flag = v->asBool()) return *flag;
    // Any number is accepted as a boolean: zero is false and anything else true, so 0.5 gives
    // true.
    if (v->isNumber()) return *v->toDouble() != 0;
  }
  wrongKind("a boolean", *this);
}

const Data& Any::data() const {
  if (const Value* v = value()) {
    if (const Data* bytes = v->asData()) return *bytes;
  }
  wrongKind("bytes", *this);
}

const Dictionary& Any::dictionary() const {
  if (const Value* v = value()) {
    if (const Dictionary* map = v->asDictionary()) return *map;
  }
  wrongKind("a dictionary", *this);
}

// Nil maps to an empty result, but a value of any other wrong kind still fails rather than being
// ignored.
std::optional<Error> Any::optionalError() const {
  if (isNil()) return std::nullopt;
  if (const Error* e = error()) return *e;
  wrongKind("an error", *this);
}

std::shared_ptr<Block> Any::optionalBlock() const {
  if (isNil()) return nullptr;
  if (auto b = block()) return b;
  wrongKind("a block", *this);
}

// Unlike optionalBlock, nil is rejected here.
Block& Any::requiredBlock() const {
  if (auto b = block()) return *b;
  wrongKind("a block", *this);
}

std::string Any::description() const {
  // Used in wrongKind messages, so it must not throw for any kind it is given.
  if (std::holds_alternative<std::monostate>(storage_)) return "nil";
  if (const Value* v = value()) return v->debugDescription();
  if (const Error* e = error())
    return "<error " + e->domain() + " " + std::to_string(e->code()) + ">";
  if (block()) return "<block>";
  return "<" + object()->className() + " object>";
}

// Adapts a function with no result into a Block whose every call returns an empty Any, which isNil
// treats as nil.
std::shared_ptr<Block> Block::make(std::function<void(const Arguments&)> function) {
  return std::make_shared<Block>([function = std::move(function)](const Arguments& arguments) {
    function(arguments);
    return Any();
  });
}

// Lookup goes through the registry by class name at call time, so methods registered after the
// object was made are found too.
bool Object::respondsToSelector(std::string_view selector) const {
  return Runtime::instancesRespondToSelector(className_, selector);
}

// --- ClassBuilder ---

ClassBuilder::ClassBuilder(std::string name, std::string parent)
    : definition_(std::make_shared<Definition>()) {
  // Entries collect in a private Definition until registerClass; a later call with the same
  // selector replaces the earlier entry.
  definition_->name = std::move(name);
  definition_->parent = std::move(parent);
}

ClassBuilder& ClassBuilder::method(std::string selector, Method method) {
  definition_->methods[std::move(selector)] = std::make_shared<const Method>(std::move(method));
  return *this;
}

ClassBuilder& ClassBuilder::classMethod(std::string selector, ClassMethod method) {
  definition_->classMethods[std::move(selector)] =
      std::make_shared<const ClassMethod>(std::move(method));
  return *this;
}

ClassBuilder& ClassBuilder::initializer(std::string selector, Initializer initializer) {
  definition_->initializers[std::move(selector)] =
      std::make_shared<const Initializer>(std::move(initializer));
  return *this;
}

void ClassBuilder::registerClass() {
  // The root class never gets a parent, even if one was given, so walks always end at the root.
  if (definition_->name == kRootClassName) definition_->parent.clear();
  // A copy is registered, so later builder calls do not change the registered class until
  // registerClass is called again.
  Registry::shared().add(std::make_shared<const Definition>(*definition_));
}

// --- Runtime ---

bool Runtime::isClassRegistered(std::string_view name) {
  return Registry::shared().find(name) != nullptr;
}

std::optional<std::string> Runtime::parentClass(std::string_view name) {
  auto definition = Registry::shared().find(name);
  if (!definition || definition->parent.empty()) return std::nullopt;
  return definition->parent;
}

// A class counts as its own subclass; an unknown name gives false.
bool Runtime::isSubclass(std::string_view name, std::string_view ancestor) {
  bool found = false;
  Registry::shared().walk(name, [&](const Definition& definition) {
    // found is overwritten at each step, but the walk stops as soon as it becomes true, so it ends
    // true only if some visited class matches.
    found = definition.name == ancestor;
    return found;
  });
  return found;
}

bool Runtime::classRespondsToSelector(std::string_view className, std::string_view selector) {
  return lookUp(className, selector, &Definition::classMethods) != nullptr;
}

bool Runtime::instancesRespondToSelector(std::string_view className, std::string_view selector) {
  return lookUp(className, selector, &Definition::methods) != nullptr;
}

Any Runtime::send(Object& object, std::string_view selector, const Arguments& arguments) {
  // The method is resolved before the count check, so an unknown selector is reported ahead of a
  // wrong argument count.
  auto method = lookUp(object.className(), selector, &Definition::methods);
  if (!method) {
    throw runtimeError(RuntimeErrorCode::unrecognizedSelector,
                       "-[" + object.className() + " " + std::string(selector) +
                           "]: unrecognized selector sent to instance");
  }
  return runChecked(object.className(), selector, arguments,
                    [&] { return (*method)(object, arguments); });
}

Any Runtime::send(const ObjectRef& object, std::string_view selector, const Arguments& arguments) {
  // A null reference fails with nilReceiver rather than quietly returning nil.
  if (!object) {
    throw runtimeError(RuntimeErrorCode::nilReceiver,
                       std::string(selector) + " sent to a nil receiver");
  }
  return send(*object, selector, arguments);
}

Any Runtime::sendToClass(std::string_view className, std::string_view selector,
                         const Arguments& arguments) {
  // Checked first because lookUp alone would report an unknown class as an unrecognized selector.
  if (!isClassRegistered(className)) {
    throw runtimeError(RuntimeErrorCode::unknownClass,
                       "no class named \"" + std::string(className) + "\"");
  }
  auto method = lookUp(className, selector, &Definition::classMethods);
  if (!method) {
    throw runtimeError(RuntimeErrorCode::unrecognizedSelector,
                       "+[" + std::string(className) + " " + std::string(selector) +
                           "]: unrecognized selector sent to class");
  }
  return runChecked(className, selector, arguments, [&] { return (*method)(arguments); });
}

ObjectRef Runtime::create(std::string_view className, std::string_view initializer,
                          const Arguments& arguments) {
  auto definition = Registry::shared().find(className);
  if (!definition) {
    throw runtimeError(RuntimeErrorCode::unknownClass,
                       "no class named \"" + std::string(className) + "\"");
  }
  // Initializers are not inherited: only the named class's own table is searched, so a subclass
  // without "init" cannot be created with it even though the root has one.
  auto found = definition->initializers.find(initializer);
  if (found == definition->initializers.end()) {
    throw runtimeError(RuntimeErrorCode::unrecognizedSelector,
                       "+[" + std::string(className) + " alloc] " + std::string(initializer) +
                           ": no such initializer");
  }
  const auto& make = *found->second;
  // Wrapping the new object in Any lets runChecked apply the same count and argument checks as any
  // send.
  Any made = runChecked(className, initializer, arguments, [&] { return Any(make(arguments)); });
  return made.object();
}

// Public so that Any's accessors and method bodies can raise the same error as the runtime's
// checks.
Error Runtime::badArguments(std::string description) {
  return runtimeError(RuntimeErrorCode::badArguments, std::move(description));
}

}  // namespace platform::objc
