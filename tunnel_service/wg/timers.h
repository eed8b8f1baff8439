// The protocol's timers. Timer: one restartable timer on base::Clock. Moving
// it later (the common case: every packet pushes the keepalive out) only
// records the new time; the clock timer already set re-arms itself when it
// fires early. PeerTimers: a peer's five timers and the events that move
// them, each named after its event and called where the event happens, so
// that every rule of the timers reads in this one place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/clock.h"

namespace orv::wg {

// Jitter added to the initiation retransmit and the new-handshake timer, up
// to a third of a second.
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
// Initiations retransmitted before giving up: REKEY_ATTEMPT_TIME / REKEY_TIMEOUT.
inline constexpr int kMaxHandshakeAttempts = 18;

class Timer {
 public:
  Timer(base::Clock& clock, std::function<void()> action);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)sets the timer to fire `delay` from now. Ignored while stopped.
  void mod(std::chrono::nanoseconds delay);
  // Cancels a pending firing.
  void del();
  bool pending() const;

  // A stopped timer ignores mod(). Timers start stopped.
  void start();
  // Cancels and waits for an action that is running on another thread, so
  // call it without holding locks the action takes.
  void stop();

 private:
  void fire(uint64_t arm_id);
  void arm(base::MonoTime at, std::vector<std::unique_ptr<base::Clock::Timer>>& drop);

  base::Clock& clock_;
  std::function<void()> action_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::optional<base::MonoTime> due_;       // when the action should run
  std::optional<base::MonoTime> armed_at_;  // when the clock timer fires
  uint64_t arm_id_ = 0;
  std::unique_ptr<base::Clock::Timer> handle_;
  // Replaced clock timers; dropped outside the lock, where cancelling one
  // cannot wait on an action that needs a lock we hold.
  std::vector<std::unique_ptr<base::Clock::Timer>> stale_;
};

// What a peer does when one of its timers expires. The actions run on the
// clock's timer callbacks, outside every lock of PeerTimers.
struct PeerTimerActions {
  // An initiation went unanswered: false once the peer gives up on it.
  std::function<bool()> retransmit_handshake;
  std::function<void()> send_keepalive;
  // An initiation now, as data went out and nothing came back.
  std::function<void()> new_handshake;
  // Forget every session and the pending handshake.
  std::function<void()> zero_key_material;
};

// Thread safe. The events are called on whatever thread sees them: the
// packet device's reader, the receive threads, the handshake thread, the
// timers' own callbacks and configuration. Lock-free itself; each Timer's
// lock is a leaf.
class PeerTimers {
 public:
  PeerTimers(base::Clock& clock, PeerTimerActions actions);
  PeerTimers(const PeerTimers&) = delete;
  PeerTimers& operator=(const PeerTimers&) = delete;

  // Timers run only between start() and stop(); stop() waits for an action
  // running on another thread, so call it without holding locks actions take.
  void start();
  void stop();

  // Seconds; 0 turns the persistent keepalive off.
  uint16_t persistentKeepaliveInterval() const { return persistent_keepalive_interval_.load(); }
  void setPersistentKeepaliveInterval(uint16_t seconds);

  // ---- events ----
  // A packet with data (not a keepalive) was sent.
  void dataSent();
  // A packet with data was received and delivered.
  void dataReceived();
  // Any message was sent: data, keepalive or handshake.
  void anyAuthenticatedPacketSent();
  // An authenticated message was received: transport or handshake.
  void anyAuthenticatedPacketReceived();
  // An authenticated message went either way.
  void anyAuthenticatedPacketTraversal();
  // An initiation was sent.
  void handshakeInitiated();
  // A response was received, or the first message on a session we answered.
  void handshakeComplete();
  // Session keys were derived, as initiator or responder.
  void sessionDerived();

 private:
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredPersistentKeepalive();
  // Up to kRekeyTimeoutJitterMax, so that peers' timers drift apart.
  std::chrono::nanoseconds jitter();

  const PeerTimerActions actions_;
  std::atomic<uint16_t> persistent_keepalive_interval_{0};
  // Data arrived while the passive keepalive was pending: one more after it.
  std::atomic<bool> another_keepalive_{false};
  // State of jitter(); lock-free, as sending data re-arms the new-handshake
  // timer whenever something was received since.
  std::atomic<uint64_t> jitter_state_{std::random_device{}() | uint64_t{std::random_device{}()} << 32};

  // Last, so they stop before what their actions use goes away.
  Timer retransmit_handshake_;  // initiation unanswered after REKEY_TIMEOUT + jitter
  Timer send_keepalive_;        // data received and nothing sent for KEEPALIVE_TIMEOUT
  Timer new_handshake_;         // data sent and nothing received for KEEPALIVE + REKEY_TIMEOUT + jitter
  Timer zero_key_material_;     // sessions unused for 3 x REJECT_AFTER_TIME
  Timer persistent_keepalive_;  // nothing sent for the persistent keepalive interval
};

}  // namespace orv::wg
