#pragma once

#include <any>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace orv::ui {

// A type's readable name, for error texts.
std::string typeName(const std::type_info& type);

// The UI's service locator: repositories and services are lazy singletons,
// made at their first lookup and owned here; the state holders of screens are
// factories, made anew at every lookup and owned by the caller. Used on the
// GUI thread only. reset() (and the destructor) destroys the singletons in
// the reverse order of their making, before the application object goes.
//
// Looking up a type that is not registered, or a singleton as a factory, is a
// programming error and throws std::logic_error.
class ServiceLocator {
 public:
  ServiceLocator() = default;
  ~ServiceLocator() { reset(); }
  ServiceLocator(const ServiceLocator&) = delete;
  ServiceLocator& operator=(const ServiceLocator&) = delete;

  template <class T>
  void registerLazySingleton(std::function<std::shared_ptr<T>()> make) {
    Entry& e = entries_[typeid(T)];
    e = Entry{};
    e.name = typeName(typeid(T));
    e.make = [make = std::move(make)] { return std::shared_ptr<void>(make()); };
  }

  // An instance that exists already.
  template <class T>
  void registerSingleton(std::shared_ptr<T> instance) {
    Entry& e = entries_[typeid(T)];
    e = Entry{};
    e.name = typeName(typeid(T));
    e.instance = std::move(instance);
    created_.push_back(typeid(T));
  }

  // `Alias` (an interface of `T`) answers the one instance of `T`.
  template <class Alias, class T>
  void registerAlias() {
    registerLazySingleton<Alias>([this] {
      T& instance = get<T>();
      return std::shared_ptr<Alias>(std::shared_ptr<void>(), static_cast<Alias*>(&instance));
    });
  }

  template <class T>
  void registerFactory(std::function<std::unique_ptr<T>()> make) {
    Entry& e = entries_[typeid(T)];
    e = Entry{};
    e.name = typeName(typeid(T));
    e.factory = std::move(make);
  }

  template <class T, class P>
  void registerFactoryParam(std::function<std::unique_ptr<T>(P)> make) {
    Entry& e = entries_[typeid(T)];
    e = Entry{};
    e.name = typeName(typeid(T));
    e.factory = std::move(make);
  }

  template <class T>
  bool isRegistered() const {
    return entries_.contains(typeid(T));
  }

  // The singleton of `T`, made now if it is lazy and not made yet.
  template <class T>
  T& get() {
    Entry& e = find(typeid(T));
    if (!e.instance) {
      if (!e.make) throw std::logic_error("locator: " + e.name + " is a factory, not a singleton");
      if (e.making) throw std::logic_error("locator: " + e.name + " depends on itself");
      e.making = true;
      std::shared_ptr<void> made;
      try {
        made = e.make();
      } catch (...) {
        find(typeid(T)).making = false;
        throw;
      }
      // The factory may have registered more types; look the entry up again.
      Entry& again = find(typeid(T));
      again.making = false;
      again.instance = std::move(made);
      created_.push_back(typeid(T));
      return *static_cast<T*>(again.instance.get());
    }
    return *static_cast<T*>(e.instance.get());
  }

  // A new `T` from its factory.
  template <class T>
  std::unique_ptr<T> make() {
    return factoryOf<std::function<std::unique_ptr<T>()>>(typeid(T))();
  }
  template <class T, class P>
  std::unique_ptr<T> make(P param) {
    return factoryOf<std::function<std::unique_ptr<T>(P)>>(typeid(T))(std::move(param));
  }

  // Destroys the singletons, the last made first, and forgets every registration.
  void reset();

 private:
  struct Entry {
    std::string name;
    std::function<std::shared_ptr<void>()> make;
    std::shared_ptr<void> instance;
    std::any factory;
    bool making = false;
  };

  Entry& find(std::type_index type);
  template <class F>
  F& factoryOf(std::type_index type) {
    Entry& e = find(type);
    auto* f = std::any_cast<F>(&e.factory);
    if (!f) throw std::logic_error("locator: " + e.name + " has no factory of that shape");
    return *f;
  }

  std::unordered_map<std::type_index, Entry> entries_;
  std::vector<std::type_index> created_;
};

// The empty type whose registration marks the locator as filled.
struct AppConfigMarker {};

// Fills the locator from the seven modules, in order, then registers the
// marker; a second call changes nothing. These and the module functions are
// defined in ui/modules (orv_ui_modules), above every layer they register.
void setupServiceLocator(ServiceLocator& locator);
bool isServiceLocatorReady(const ServiceLocator& locator);

void registerCoreModule(ServiceLocator& locator);
void registerOnboardingModule(ServiceLocator& locator);
void registerAuthModule(ServiceLocator& locator);
void registerServersModule(ServiceLocator& locator);
void registerSettingsModule(ServiceLocator& locator);
void registerProtectionModule(ServiceLocator& locator);
void registerUpdateModule(ServiceLocator& locator);

}  // namespace orv::ui
