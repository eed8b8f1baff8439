#include "host/engine_adapter.h"

namespace orv::host {

namespace {

class EngineAdapter final : public EngineApi {
 public:
  explicit EngineAdapter(std::unique_ptr<core::Engine> e) : e_(std::move(e)) {}

  base::Status connect(const base::Context& ctx, core::Request req) override {
    return e_->Connect(ctx, std::move(req));
  }
  const base::Error& busyError() override { return core::ErrSessionRunning(); }
  void disconnect(const std::string& reason) override { e_->Disconnect(reason); }
  base::Result<CatalogPtr> refreshCatalog(const base::Context& ctx, bool force) override {
    return e_->RefreshCatalog(ctx, force);
  }
  CatalogPtr catalog() override { return e_->Catalog(); }
  std::map<std::string, int64_t> latency(const base::Context& ctx, const catalog::Catalog& cat) override {
    return e_->Latency(ctx, cat);
  }
  telemetry::FlushResult flushTelemetry(const base::Context& ctx) override { return e_->FlushTelemetry(ctx); }
  core::State state() override { return e_->State(); }
  std::optional<core::State> holderState() override { return e_->HolderState(); }
  std::optional<core::Request> lastRequest() override { return e_->LastRequest(); }
  std::optional<core::Traffic> traffic() override { return e_->Traffic(); }
  void onState(StateListener listener) override { e_->OnState(std::move(listener)); }
  void appAttempt(std::string_view outcome, std::string_view stage, std::string_view code, std::string_view text,
                  bool kill_switch) override {
    e_->AppAttempt(outcome, stage, code, text, kill_switch);
  }
  void note(std::string_view name, const std::map<std::string, std::string>& params) override {
    e_->Note(name, params);
  }
  void release(const base::Context& ctx) override { e_->Release(ctx); }
  void wake() override { e_->Wake(); }

 private:
  std::unique_ptr<core::Engine> e_;
};

}  // namespace

std::shared_ptr<EngineApi> adaptEngine(std::unique_ptr<core::Engine> engine) {
  return std::make_shared<EngineAdapter>(std::move(engine));
}

}  // namespace orv::host
