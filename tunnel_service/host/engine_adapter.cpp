/*
 * Puts a core::Engine behind the EngineApi interface that the host calls. adaptEngine takes the
 * engine over and returns the adapter under shared ownership, so the engine lives until the last
 * holder lets go. The adapter adds no locking, waiting or error handling: arguments, results and
 * failures pass straight through.
 */
#include "host/engine_adapter.h"

namespace orv::host {

namespace {

class EngineAdapter final : public EngineApi {
 public:
  // `e` must not be null, since the forwarding methods dereference it unchecked.
  explicit EngineAdapter(std::unique_ptr<core::Engine> e) : e_(std::move(e)) {}

  base::Status connect(const base::Context& ctx, core::Request req) override {
    return e_->connect(ctx, std::move(req));
  }
  // Comes from core, not from the engine object: Host::connect returns it without calling the
  // engine while an earlier connect is still running.
  const base::Error& busyError() override { return core::errSessionRunning(); }
  void disconnect(const std::string& reason) override { e_->disconnect(reason); }
  base::Result<CatalogPtr> refreshCatalog(const base::Context& ctx, bool force) override {
    return e_->refreshCatalog(ctx, force);
  }
  CatalogPtr catalog() override { return e_->catalog(); }
  std::map<std::string, int64_t> latency(const base::Context& ctx, const catalog::Catalog& cat) override {
    return e_->latency(ctx, cat);
  }
  telemetry::FlushResult flushTelemetry(const base::Context& ctx) override { return e_->flushTelemetry(ctx); }
  core::State state() override { return e_->state(); }
  std::optional<core::State> holderState() override { return e_->holderState(); }
  std::optional<core::Request> lastRequest() override { return e_->lastRequest(); }
  std::optional<core::Traffic> traffic() override { return e_->traffic(); }
  void onState(StateListener listener) override { e_->onState(std::move(listener)); }
  void appAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                  bool kill_switch) override {
    e_->appAttempt(outcome, stage, code, text, kill_switch);
  }
  void note(std::string_view name, const std::map<std::string, std::string>& params) override {
    e_->note(name, params);
  }
  void release(const base::Context& ctx) override { e_->release(ctx); }
  void wake() override { e_->wake(); }

 private:
  std::unique_ptr<core::Engine> e_;
};

}  // namespace

std::shared_ptr<EngineApi> adaptEngine(std::unique_ptr<core::Engine> engine) {
  return std::make_shared<EngineAdapter>(std::move(engine));
}

}  // namespace orv::host
