// The service's central object: it owns the engine, the network side and the
// socket server, turns the service manager's and the socket's requests into
// engine calls, keeps the user's kill-switch wish, and announces every state
// change to subscribers with the hold flag added.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/task_group.h"
#include "host/log_file.h"
#include "host/seams.h"
#include "host/server.h"
#include "host/single_flight.h"
#include "wire/wire_names.h"

namespace orv::host {

// Every step of a stop shares this budget, so that the whole stop ends
// before the process's exit watchdog (12 s) fires.
inline constexpr std::chrono::seconds kStopBudget{10};
inline constexpr std::chrono::seconds kClockTick{5};
inline constexpr size_t kUnknownPerWindow = 10;
inline constexpr std::chrono::seconds kUnknownWindow{60};
// The answer to every command once the stop has begun.
inline constexpr std::string_view kStopping = wire::kServiceStopping;
inline constexpr std::chrono::seconds kClockJump{30};

class Host {
 public:
  struct Parts {
    std::shared_ptr<EngineApi> engine;
    std::shared_ptr<NetworkSide> net;
    FileLog* log = nullptr;  // outlives the host
    base::Clock* clock = nullptr;
    BuildInfo build;
    std::filesystem::path dir;  // the root folder
    Server::AdmitFn admit;
    Server::Options server_options;
    // Keeps the person's kill-switch wish past a crash: called with every
    // accepted connect's wish and every "killSwitch" command's, in order.
    std::function<void(bool)> keep_wish;
  };
  explicit Host(Parts parts);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts the network watch, the socket server on `listener` (a listener
  // that could not be made is logged and the service runs on without it) and
  // the upload of the last run's telemetry.
  void start(base::Result<base::UniqueFd> listener);
  // Watches the wall clock until `ctx` ends; a jump forward of more than 30 s
  // between two readings 5 s apart is handled as a wake.
  void watchClock(const base::Context& ctx);
  void wake();
  // Refuses new commands, cancels the long ones, disconnects, uploads
  // telemetry, closes the server and waits for its commands, then closes the
  // network side and the log, all within kStopBudget.
  void stop(std::string_view reason);

  base::Status connect(core::Request req);
  void disconnect(const std::string& reason);
  // The number of the connect running now, 0 when none.
  uint64_t runningConnect();
  // Waits until connect number `n` has returned, at most `limit`; false when it has not.
  bool awaitConnectEnd(uint64_t n, std::chrono::milliseconds limit);
  base::Status setKillSwitch(bool on);
  bool killSwitchOn();
  bool stoppedByPerson();
  // The engine's state with "ks_holding" while the kill switch holds its block.
  base::json::Ordered state();
  void announceHold();

  // One socket command.
  Answer handle(const std::string& cmd, const base::json::Value& args);

  const logx::Logger& log() const { return log_; }
  Server& server() { return *server_; }

 private:
  void announceState(const core::State& s);
  base::json::Ordered holderState(const core::State& s);
  bool stopping();
  // "unknown call", at most kUnknownPerWindow times a minute.
  void warnUnknown(std::string_view cmd);

  Parts parts_;
  logx::Logger log_;
  // Catalogue refreshes asked for at once share one, plain and forced apart.
  std::array<SingleFlight<base::Result<EngineApi::CatalogPtr>>, 2> catalog_refresh_;
  base::Clock& clock_;
  std::unique_ptr<Server> server_;
  base::TaskGroup tasks_;
  // Ended by the stop: the long commands and the start-up upload run under it.
  base::Context life_ = base::Context::withCancel(base::Context::background());

  // Taken before mu_ and the network side's own locks: a wish is kept and
  // applied in the order it was made.
  std::mutex wish_mu_;
  std::mutex mu_;  // guards the fields below; never held while calling out
  std::condition_variable connect_ended_;
  uint64_t connects_started_ = 0;
  uint64_t connects_ended_ = 0;
  std::optional<base::Context> cancel_connect_;
  bool kill_switch_ = false;
  bool by_person_ = false;
  bool stopping_ = false;
  base::MonoTime unknown_window_{};
  size_t unknown_logged_ = 0;
  size_t unknown_dropped_ = 0;
};

// Socket commands that answer from memory: they never wait on the backend
// or on another command, and their answers are small.
bool quickCommand(std::string_view cmd);
// The most a command's answer may take of its user's budget.
size_t answerSize(std::string_view cmd, const base::json::Value& args);

// "Q4V-188: service starting — ..." and, without a kit, the error line after it.
void logStarting(const logx::Logger& log, const BuildInfo& build, const std::filesystem::path& dir);

}  // namespace orv::host
