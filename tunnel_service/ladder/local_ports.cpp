/*
 * Keeps the set of UDP ports held by open bindings, so that a bridge can ask whether a sender's
 * port is one of them. trackPorts wraps a binding: the wrapper adds its port to the set after a
 * successful open, withdraws it on close or destruction, and passes the other calls straight
 * through.
 */
#include "ladder/local_ports.h"

namespace orv::ladder {

void LocalPorts::add(uint16_t port) {
  std::lock_guard lk(mu_);
  ports_.insert(port);
}

void LocalPorts::remove(uint16_t port) {
  std::lock_guard lk(mu_);
  // Erasing through the iterator drops one entry, while erasing by value would drop every
  // holder's: with 5000 added twice, one remove leaves contains(5000) true.
  if (auto it = ports_.find(port); it != ports_.end()) ports_.erase(it);
}

bool LocalPorts::contains(uint16_t port) const {
  std::lock_guard lk(mu_);
  return ports_.count(port) != 0;
}

SenderCheck LocalPorts::check() const {
  return [this](uint16_t port) { return contains(port); };
}

LocalPorts& servicePorts() {
  static LocalPorts* ports = new LocalPorts();  // bridges may read it until exit
  return *ports;
}

namespace {

class Tracked final : public wg::SocketBinding {
 public:
  Tracked(std::shared_ptr<wg::SocketBinding> inner, LocalPorts& ports) : inner_(std::move(inner)), ports_(ports) {}
  ~Tracked() override { forget(); }

  base::Result<Opened> open(uint16_t port) override {
    auto opened = inner_->open(port);
    if (opened) {
      std::lock_guard lk(mu_);
      // Opening again without a close swaps the entry, so a wrapper holds at most one.
      if (port_ != 0) ports_.remove(port_);
      port_ = opened->port;
      ports_.add(port_);
    }
    return opened;
  }
  base::Status close() override {
    auto st = inner_->close();
    // Runs whatever status the inner close gave.
    forget();
    return st;
  }
  base::Status setMark(uint32_t mark) override { return inner_->setMark(mark); }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override {
    return inner_->send(bufs, ep);
  }
  base::Result<wg::Endpoint> parseEndpoint(std::string_view text) override { return inner_->parseEndpoint(text); }
  size_t batchSize() const override { return inner_->batchSize(); }
  wg::InterfaceBindable* interfaceBinding() override { return inner_->interfaceBinding(); }

 private:
  void forget() {
    std::lock_guard lk(mu_);
    if (port_ != 0) ports_.remove(port_);
    // Zero marks the entry as withdrawn, so the destructor after a close does not take away
    // another binding's equal port.
    port_ = 0;
  }

  std::shared_ptr<wg::SocketBinding> inner_;
  LocalPorts& ports_;
  std::mutex mu_;
  uint16_t port_ = 0;
};

}  // namespace

std::shared_ptr<wg::SocketBinding> trackPorts(std::shared_ptr<wg::SocketBinding> inner, LocalPorts& ports) {
  return std::make_shared<Tracked>(std::move(inner), ports);
}

}  // namespace orv::ladder
