// Checks request signatures against an independent Ed25519 implementation: the
// openssl command line tool verifies what we sign, and signs what we verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "contract/signing.h"

// Both tests build one canonical request text, pass keys, message and signature to the openssl
// tool through files, and judge the result by its exit status or the bytes it wrote. The first
// signs in this process and lets openssl verify; the second takes a key and a signature from
// openssl and must arrive at the same bytes. The fixture finds the tool and gives each test its
// own temporary directory, so SetUp has to succeed before a file is written or a command is run.
extern char** environ;

namespace orv::contract {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and a PKCS#8 private key;
// the 32-byte key or seed follows each.
const std::string kSpkiPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
// The explicit length keeps the zero bytes: read as a plain C string, this prefix would end after
// 4 of its 16 bytes.
const std::string kPkcs8Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);

// Tries the PATH entries in order and returns the first executable match; empty entries are
// skipped.
std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string dirs(path);
  size_t start = 0;
  // Ends because the last entry sets start to size + 1: for "a:b" start goes 0, 2, 4, and 4 is
  // past the size of 3.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Runs the program with exactly these arguments (no shell) and returns its
// exit status; its output goes to `log`.
int runProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& log) {
  // The pointers borrow from `program` and `args`, which outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr is duplicated after stdout has become
  // the log and both streams land there.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and then there is no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and gives -1, like one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps the base64 text at 64 characters; a 44-byte public key structure gives 60, so a single
// line.
std::string pem(const char* label, std::string_view der) {
  const std::string b64 = base::json::b64encode(der);
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string("-----END ") + label + "-----\n";
  return out;
}

class OpenSSLInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = findOnPath("openssl");
    if (!found) GTEST_SKIP() << "openssl is not on PATH";
    openssl_ = *found;
    // mkdtemp replaces the X characters in place, so the template must be a writable string that
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "contract-openssl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no directory to remove.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // Runs openssl; on failure the test output shows what it said.
  int openSsl(const std::vector<std::string>& args) {
    // The log is truncated on each run, so last_output_ holds only the latest command's output.
    const int rc = runProgram(openssl_, args, dir_ / "openssl.log");
    last_output_ = readFile(dir_ / "openssl.log");
    return rc;
  }
  std::string p(const char* name) const { return (dir_ / name).string(); }

  std::string openssl_;
  fs::path dir_;
  std::string last_output_;
};

// In a raw literal the \n stays a backslash and an n, a JSON escape rather than a line feed.
const std::string kBody = R"({"device":"d-1","notes":"a\nb"})";

TEST_F(OpenSSLInterop, OpenSSLVerifiesOurSignature) {
  const crypto::Ed25519Keys keys = crypto::ed25519Generate();
  // A lower-case method, a negative number and the largest 64-bit value exercise the edges of the
  // text. The body comes third here but after the two numbers in signRequest.
  const std::string text =
      canonicalRequest("post", "/v1/access", kBody, -1700000000, UINT64_MAX, "bm6bN1Yvq49uMT9hrkTrOB==");
  const std::string sig =
      signRequest(keys.private_key, "post", "/v1/access", -1700000000, UINT64_MAX, kBody, "bm6bN1Yvq49uMT9hrkTrOB==");
  // signRequest returns base64, while openssl reads the signature file as raw bytes.
  const auto raw = base::json::b64decode(sig);
  ASSERT_TRUE(raw.has_value());

  writeFile(dir_ / "pub.pem", pem("PUBLIC KEY", kSpkiPrefix + keys.public_key));
  writeFile(dir_ / "msg", text);
  writeFile(dir_ / "sig", *raw);
  // With -rawin openssl takes the message itself, not a digest of it.
  EXPECT_EQ(openSsl({"pkeyutl", "-verify", "-pubin", "-inkey", p("pub.pem"), "-rawin", "-in", p("msg"), "-sigfile",
                     p("sig")}),
            0)
      << last_output_;

  // The same signature does not cover the text with a trailing line feed.
  writeFile(dir_ / "msg", text + "\n");
  EXPECT_NE(openSsl({"pkeyutl", "-verify", "-pubin", "-inkey", p("pub.pem"), "-rawin", "-in", p("msg"), "-sigfile",
                     p("sig")}),
            0)
      << last_output_;
}

TEST_F(OpenSSLInterop, WeReproduceOpenSSLSignature) {
  ASSERT_EQ(openSsl({"genpkey", "-algorithm", "ed25519", "-out", p("key.pem")}), 0) << last_output_;
  ASSERT_EQ(openSsl({"pkey", "-in", p("key.pem"), "-outform", "DER", "-out", p("key.der")}), 0) << last_output_;
  ASSERT_EQ(openSsl({"pkey", "-in", p("key.pem"), "-pubout", "-outform", "DER", "-out", p("pub.der")}), 0)
      << last_output_;
  const std::string key_der = readFile(dir_ / "key.der");
  const std::string pub_der = readFile(dir_ / "pub.der");
  // Sizes (16 + 32 = 48 here, 12 + 32 = 44 below) and prefixes are checked first, so that cutting
  // off the prefix leaves exactly the seed or the key.
  ASSERT_EQ(key_der.size(), kPkcs8Prefix.size() + 32);
  ASSERT_EQ(key_der.substr(0, kPkcs8Prefix.size()), kPkcs8Prefix);
  ASSERT_EQ(pub_der.size(), kSpkiPrefix.size() + 32);
  ASSERT_EQ(pub_der.substr(0, kSpkiPrefix.size()), kSpkiPrefix);

  auto keys = crypto::ed25519FromSeed(key_der.substr(kPkcs8Prefix.size()));
  ASSERT_TRUE(keys.ok());
  // Comparing the derived public key first separates a key mismatch from a signing mismatch.
  EXPECT_EQ(keys->public_key, pub_der.substr(kSpkiPrefix.size()));

  const std::string text = canonicalRequest("POST", "/v1/register", kBody, 1700000000, 0, "AAAAAAAAAAAAAAAAAAAAAA==");
  writeFile(dir_ / "msg", text);
  ASSERT_EQ(openSsl({"pkeyutl", "-sign", "-inkey", p("key.pem"), "-rawin", "-in", p("msg"), "-out", p("sig")}), 0)
      << last_output_;
  const std::string theirs = readFile(dir_ / "sig");
  ASSERT_EQ(theirs.size(), 64u);

  // Checks our verifier on a foreign signature; the comparison after it checks our signer.
  EXPECT_TRUE(crypto::ed25519Verify(keys->public_key, text, theirs));
  // Ed25519 is deterministic, so both implementations give the same bytes.
  EXPECT_EQ(signRequest(keys->private_key, "POST", "/v1/register", 1700000000, 0, kBody, "AAAAAAAAAAAAAAAAAAAAAA=="),
            base::json::b64encode(theirs));
}

}  // namespace
}  // namespace orv::contract
