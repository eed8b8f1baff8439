#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orv::ui {

// The order in which writes of one key were made. A write lands only while
// it is the newest of its key, so a call given up at its time-out that goes
// through later never undoes a newer write (a sign-out's removal).
class WriteOrder {
 public:
  // Called where the write is made, before it is queued.
  uint64_t next(const QString& key);
  bool newest(const QString& key, uint64_t generation);

  // Held from the check to the end of the write.
  std::mutex landing;

 private:
  std::mutex mu_;
  uint64_t counter_ = 0;
  std::map<QString, uint64_t> latest_;
};

// One write: its key, value (none deletes) and place in the order.
struct Landing {
  std::shared_ptr<WriteOrder> order;
  QString key;
  uint64_t generation = 0;
  // Runs `write` when this is still the newest write of its key; false when
  // a newer one came meanwhile and nothing was done.
  template <class F>
  bool land(F&& write) const {
    if (!order) {
      write();
      return true;
    }
    std::lock_guard lock(order->landing);
    if (!order->newest(key, generation)) return false;
    write();
    return true;
  }
};

// A back end of protected storage. Its calls throw std::runtime_error on
// failure; SecureStorageService catches them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<QString> read(const QString& key) = 0;
  virtual void write(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
  // A write or removal in its place in the order; stores whose calls may
  // outlive their caller check it where the value lands.
  virtual void put(const std::optional<QString>& value, const Landing& landing) {
    landing.land([&] {
      if (value) {
        write(landing.key, *value);
      } else {
        remove(landing.key);
      }
    });
  }
  // From another thread: a call waiting now gives up at once, and so does
  // every later one. For the end of the program.
  virtual void interrupt() {}
};

}  // namespace orv::ui
