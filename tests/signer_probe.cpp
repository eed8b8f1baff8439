// Sends signed telemetry requests to a hub forever, with its identity in a
// plain file, so that a test can kill it at any moment and start it again.
// Registers the device first when the file holds no registration.
//
//   orv_signer_probe STATE_DIR BASE_URL CA_PEM_FILE TENANT_KEY
//
// TENANT_KEY is the tenant's 64-byte Ed25519 private key as 128 hex digits,
// or a file holding those digits.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "hub/hub.h"
#include "identity/identity.h"
#include "telemetry/ids.h"

namespace {

using namespace orv;

std::optional<std::string> unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> tenantKey(const std::string& arg) {
  if (auto key = unhex(arg); key && key->size() == 64) return key;
  auto text = base::readFile(arg);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (auto key = unhex(t); key && key->size() == 64) return key;
  return std::nullopt;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "orv_signer_probe: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STATE_DIR BASE_URL CA_PEM_FILE TENANT_KEY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path state_dir = argv[1];
  auto ca = base::readFile(argv[3]);
  if (!ca) return fail(ca.error().text());
  auto tenant = tenantKey(argv[4]);
  if (!tenant) return fail("tenant key is neither 128 hex digits nor a file of them");

  auto ids = std::make_shared<identity::Manager>(
      std::make_shared<identity::PlainFileStore>((state_dir / "identity.json").string()), logx::Logger());
  hub::Config cfg;
  cfg.api_base = argv[2];
  cfg.platform = "linux";
  cfg.app_version = "probe";
  cfg.os_version = "probe";
  cfg.tenant_key = base::crypto::Secret(*tenant);
  cfg.identity = ids;
  cfg.extra_ca_pem = *ca;
  hub::Client client(std::move(cfg));
  const base::Context ctx = base::Context::background();

  auto id = ids->get();
  if (!id) return fail(id.error().text());
  if (!id->registered()) {
    if (auto s = client.registerDevice(ctx); !s.ok()) return fail(s.error().text());
  }
  // Each line names this run and its place in it, so a line stored twice
  // would show.
  const std::string run = std::to_string(::getpid());
  for (uint64_t n = 1;; ++n) {
    const std::string line =
        R"({"kind":"log","name":"probe","params":{"n":")" + std::to_string(n) + R"(","run":")" + run + R"("}})";
    auto sent = client.telemetry(ctx, telemetry::newBatchId(), {line});
    if (!sent) return fail(sent.error().text());
  }
}
