#pragma once

#include <QString>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/core/result.h"

namespace orv::ui {

// The fields of a state that a one-line summary shows, by name. Values are
// shown by kind only where they could carry personal data: a text, a failure
// or a record gives its type name, a list its element count.
class SummaryFields {
 public:
  void add(std::string_view name, bool value) { put(name, value ? "true" : "false"); }
  template <class T>
  requires std::integral<T> &&(!std::same_as<T, bool>)void add(std::string_view name, T value) {
    put(name, std::to_string(value));
  }
  void add(std::string_view name, double value) { put(name, QString::number(value).toStdString()); }
  // An enumeration shows its name, given by an enumName(value) found beside it.
  template <class E>
  requires std::is_enum_v<E>
  void add(std::string_view name, E value) { put(name, std::string(enumName(value))); }
  void add(std::string_view name, const QString&) { put(name, "String"); }
  void add(std::string_view name, const std::string&) { put(name, "String"); }
  void add(std::string_view name, const FailurePtr& failure) {
    if (failure) put(name, std::string(failureKindName(failure->kind())));
  }
  template <class T>
  void add(std::string_view name, const std::optional<T>& value) {
    if (value) add(name, *value);
  }
  template <class C>
  requires requires(const C& c) {
    c.size();
    c.begin();
  } &&(!std::same_as<C, QString>)&&(!std::same_as<C, std::string>)void add(std::string_view name, const C& list) {
    put(name, "#" + std::to_string(list.size()));
  }
  // Any other value: its type name only.
  void addOpaque(std::string_view name, std::string_view type_name) { put(name, std::string(type_name)); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  void put(std::string_view name, std::string text) { fields_.emplace_back(name, std::move(text)); }
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "S{status=ready, servers=#42}": the record's name and those of its fields
// that are among the probed names, in the probed order. A state type gives
// its name as kTypeName and may list its fields with describe(SummaryFields&).
std::string summarize(std::string_view type_name, const SummaryFields& fields);

template <class S>
std::string summarizeState(const S& state) {
  SummaryFields fields;
  if constexpr (requires { state.describe(fields); }) state.describe(fields);
  return summarize(S::kTypeName, fields);
}

class StateHolderBase;

// Told of every state holder's life; the diagnostics install one for the
// whole process.
class StateHolderObserver {
 public:
  virtual ~StateHolderObserver() = default;
  virtual void onCreate(const StateHolderBase& holder, const std::string& summary) = 0;
  virtual void onChange(const StateHolderBase& holder, const std::string& summary) = 0;
  virtual void onClose(const StateHolderBase& holder) = 0;
  virtual void onError(const StateHolderBase& holder, const QString& error) = 0;
};

// What every state holder shares, apart from the type of its state.
class StateHolderBase {
 public:
  // A holder that goes away unclosed is closed first.
  virtual ~StateHolderBase();
  StateHolderBase(const StateHolderBase&) = delete;
  StateHolderBase& operator=(const StateHolderBase&) = delete;

  // The holder's type name as the log shows it.
  const std::string& typeName() const { return type_name_; }
  bool isClosed() const { return closed_; }
  // Ends the holder: later emissions are dropped and reported. Idempotent.
  void close();

  // The observer of all holders; the caller keeps it alive while set.
  static void setObserver(StateHolderObserver* observer);
  static StateHolderObserver* observer();

 protected:
  explicit StateHolderBase(std::string type_name) : type_name_(std::move(type_name)) {}
  void reportError(const QString& error) const;

 private:
  std::string type_name_;
  bool closed_ = false;
};

// Whether an emission equal to the current state reaches the listeners.
enum class EmitPolicy {
  kSkipEqual,
  kEveryEmission,  // states compared by identity: every emission counts
};

// Removes its listener when destroyed; safe after the holder is gone.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// A holder of one immutable state record of type S; listeners get the
// previous and the current state. Lives on the GUI thread.
template <class S>
class StateHolder : public StateHolderBase {
 public:
  using Listener = std::function<void(const S& previous, const S& current)>;

  const S& state() const { return state_; }

  [[nodiscard]] Subscription listen(Listener listener) {
    const uint64_t id = listeners_->next_id++;
    listeners_->entries.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (auto l = weak.lock()) std::erase_if(l->entries, [id](const auto& e) { return e.first == id; });
    });
  }

 protected:
  StateHolder(std::string type_name, S initial, EmitPolicy policy = EmitPolicy::kSkipEqual)
      : StateHolderBase(std::move(type_name)), state_(std::move(initial)), policy_(policy) {
    if (auto* o = observer()) o->onCreate(*this, summarizeState(state_));
  }

  void emitState(S next) {
    if (isClosed()) {
      reportError(QStringLiteral("Cannot emit new states after calling close"));
      return;
    }
    if constexpr (std::equality_comparable<S>) {
      if (policy_ == EmitPolicy::kSkipEqual && next == state_) return;
    }
    if (auto* o = observer()) o->onChange(*this, summarizeState(next));
    S previous = std::exchange(state_, std::move(next));
    // A snapshot, so a listener may unsubscribe (or subscribe) while called.
    const auto entries = listeners_->entries;
    for (const auto& [id, listener] : entries) (*listener)(previous, state_);
  }

 private:
  struct Listeners {
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<Listener>>> entries;
  };

  S state_;
  EmitPolicy policy_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

// The observer of all holders that logs: a line when a holder is made, when
// its summary changes (with the count of changes that left it as it was),
// when it closes and on errors.
class AppBlocObserver final : public StateHolderObserver {
 public:
  using Sink = std::function<void(const QString& text, bool is_error, const QString& error)>;
  // Logs through appLog unless given a sink.
  AppBlocObserver();
  explicit AppBlocObserver(Sink sink);
  // Makes one logging observer the observer of all holders for the rest of
  // the process; later calls change nothing. Call it before any holder exists.
  static void attachForProcess();

  void onCreate(const StateHolderBase& holder, const std::string& summary) override;
  void onChange(const StateHolderBase& holder, const std::string& summary) override;
  void onClose(const StateHolderBase& holder) override;
  void onError(const StateHolderBase& holder, const QString& error) override;

 private:
  std::string takeQuietSuffix(const StateHolderBase* holder);

  Sink sink_;
  std::unordered_map<const StateHolderBase*, std::string> last_summary_;
  std::unordered_map<const StateHolderBase*, int> quiet_changes_;
};

}  // namespace orv::ui
