/*
 * Checks settings loading, the tenant key file, key derivation and embedded(). The file tests
 * share a fixture that gives each test its own directory; they write a file with a chosen mode,
 * load it and compare the values or the error text. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the failing one. The last two tests work on values in memory and need no
 * files.
 */
#include "kit/kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"

namespace orv::kit {
namespace {

namespace crypto = base::crypto;
using base::json::b64encode;

class KitFiles : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The directory is removed first because
  // an interrupted run with the same id may have left files in it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kit_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The mode is set with chmod because the umask limits what a newly created file gets, and the
  // cases need exact bits such as 0664. The temporary stream closes at the end of its statement,
  // so the text is on file before the path is returned.
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::filesystem::path dir_;
};

// Thirty-two equal bytes are enough for a trust root here: load checks the base64 and the decoded
// length, not whether the bytes form a usable key.
const std::string kRoot1 = b64encode(std::string(32, '\x01'));
const std::string kRoot2 = b64encode(std::string(32, '\x02'));

TEST_F(KitFiles, SettingsFileOverridesOnlyTheMembersItHolds) {
  // Expectations are built from the build's own defaults, so the test does not depend on their
  // exact values. The https check stands apart because load returns the defaults unvalidated when
  // there is no file.
  const Settings d = buildDefaults();
  EXPECT_TRUE(d.api_base.starts_with("https://")) << d.api_base;

  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file at all
    Settings want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, d},
      {"empty object", "{}", d},
      {"all members and unknown ones",
       R"({"network_id":"lab","api_base":"https://api.lab.test:8443","trust_roots":[")" + kRoot1 + R"(",")" + kRoot2 +
           R"("],"tenant_key_file":"/etc/lab/tenant.key","comment":"x","extra":{"a":[1]}})",
       Settings{"lab", "https://api.lab.test:8443", {kRoot1, kRoot2}, "/etc/lab/tenant.key"}},
      {"one member", R"({"api_base":"https://other.test"})",
       Settings{d.network_id, "https://other.test", d.trust_roots, d.tenant_key_file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir_ / "settings.json").string();
    // Clears the previous case's file, so that a case without text finds none wherever it stands
    // in the table.
    std::filesystem::remove(path);
    if (c.text) path = write("settings.json", *c.text, 0644);
    auto s = load(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->network_id, c.want.network_id);
    EXPECT_EQ(s->api_base, c.want.api_base);
    EXPECT_EQ(s->trust_roots, c.want.trust_roots);
    EXPECT_EQ(s->tenant_key_file, c.want.tenant_key_file);
  }
}

TEST_F(KitFiles, UnsafeOrMalformedSettingsAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error_tail;  // after `kit: settings file "<path>"`
  };
  // The two mode cases hold a valid empty object, so only the mode can refuse them. "AAAA" is
  // valid base64 but decodes to 3 bytes, not 32. A tail of ": " stops where the JSON code's own
  // wording begins.
  const Case cases[] = {
      {"group writable", "{}", 0664, " is writable by group or others (mode 0664)"},
      {"world writable", "{}", 0646, " is writable by group or others (mode 0646)"},
      {"not JSON", "{", 0644, ": "},
      {"plain http", R"({"api_base":"http://api.lab.test"})", 0600,
       R"(: api_base "http://api.lab.test" is not an https URL)"},
      {"short trust root", R"({"trust_roots":["AAAA"]})", 0600,
       R"(: trust root "AAAA" is not the base64 of a 32-byte key)"},
      {"wrong type", R"({"trust_roots":"x"})", 0600, ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("settings.json", c.text, c.mode);
    auto s = load(path);
    ASSERT_FALSE(s.ok());
    // Compared as a prefix, since some cases leave the end of the message open.
    EXPECT_TRUE(s.error().text().starts_with("kit: settings file \"" + path + "\"" + c.error_tail)) << s.error().text();
  }
}

// Only root can give the files away here, which is also why the expected texts end in uid 0.
TEST_F(KitFiles, FilesOfAnotherOwnerAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  const std::string settings = write("settings.json", "{}", 0644);
  // Both files have acceptable contents and modes, leaving the owner as the only ground for
  // refusal.
  const std::string tenant =
      write("tenant.key", b64encode(std::string(32, 'a')) + "\n" + b64encode(std::string(32, 'b')) + "\n", 0600);
  for (const std::string& path : {settings, tenant}) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  }
  auto s = load(settings);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "kit: settings file \"" + settings + "\" is owned by uid 4242, not by root or uid 0");
  auto t = readTenantPieces(tenant);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "kit: tenant key file \"" + tenant + "\" is owned by uid 4242, not by root or uid 0");
}

TEST_F(KitFiles, TenantKeyFileMustBeRootOnlyAndHoldTwoPieces) {
  // The two pieces differ, so reading them in the wrong order would fail the comparison below.
  const std::string a = std::string(32, '\x11'), b = std::string(32, '\x22');
  const std::string good = b64encode(a) + "\n" + b64encode(b) + "\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error_tail;  // empty: accepted
  };
  // The CRLF case starts with a blank line, has another between the pieces and lacks a final
  // newline, yet still counts as two pieces. Piece numbers in the errors start at 1: dropping one
  // byte of b gives "piece 2 is 31 bytes".
  const Case cases[] = {
      {"root only", good, 0600, ""},
      {"CRLF and blank lines", "\r\n" + b64encode(a) + "\r\n\r\n" + b64encode(b), 0400, ""},
      {"world readable", good, 0644, " is accessible by group or others (mode 0644)"},
      {"group readable", good, 0640, " is accessible by group or others (mode 0640)"},
      {"one piece", b64encode(a) + "\n", 0600, ": holds 1 pieces, not 2"},
      {"three pieces", good + b64encode(a) + "\n", 0600, ": holds 3 pieces, not 2"},
      {"31-byte piece", b64encode(a) + "\n" + b64encode(b.substr(1)) + "\n", 0600, ": piece 2 is 31 bytes, not 32"},
      {"not base64", "!!!!\n" + b64encode(b) + "\n", 0600, ": piece 1 is not standard base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("tenant.key", c.text, c.mode);
    auto p = readTenantPieces(path);
    if (c.error_tail.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ(p->a.view(), a);
      EXPECT_EQ(p->b.view(), b);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), "kit: tenant key file \"" + path + "\"" + c.error_tail);
    }
  }
  // Unlike a missing settings file, a missing tenant key file is an error, and the "kit" wrapping
  // must still let isNotExist recognise it.
  auto missing = readTenantPieces((dir_ / "absent.key").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::isNotExist(missing.error()));
}

TEST(KitTenantKey, IsTheExpandedXorOfTwo32BytePieces) {
  const std::string a = base::crypto::randomBytes(32), b = base::crypto::randomBytes(32);
  std::string seed(32, '\0');
  // The expected seed is computed here byte by byte, independently of tenantKey. The operands are
  // promoted to int, hence the cast back.
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<char>(a[i] ^ b[i]);
  auto want = crypto::ed25519FromSeed(seed);
  ASSERT_TRUE(want.ok());

  struct Case {
    const char* name;
    std::string a, b;
    bool present;
  };
  // Lengths 31, 33 and 0 surround the single accepted one, and both arguments get a bad length in
  // turn.
  const Case cases[] = {
      {"both 32", a, b, true},         {"first 31", a.substr(1), b, false}, {"second 33", a, b + "x", false},
      {"first missing", "", b, false}, {"second missing", a, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = tenantKey(crypto::Secret(c.a), crypto::Secret(c.b));
    ASSERT_EQ(key.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(key->size(), 64u);
      EXPECT_EQ(key->view(), want->private_key.view());
    }
  }
}

TEST(KitEmbedded, NeedsNetworkBaseAndATrustRoot) {
  // The empty tenant key file shows that embedded() does not require one.
  const Settings full{"orvane", "https://api.orvane.net", {kRoot1}, ""};
  EXPECT_TRUE(embedded(full));
  // Each step restarts from the full settings, so exactly one required member is missing at a
  // time.
  Settings s = full;
  s.network_id.clear();
  EXPECT_FALSE(embedded(s));
  s = full;
  s.api_base.clear();
  EXPECT_FALSE(embedded(s));
  s = full;
  s.trust_roots.clear();
  EXPECT_FALSE(embedded(s));
}

}  // namespace
}  // namespace orv::kit
