// The service side of the golden records: every "json" must read back and be
// written again byte for byte, member order and left-out members included.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "core/records.h"

namespace orv::core {
namespace {

struct Golden {
  std::string name;
  std::string json;  // the record's compact text
};

std::vector<Golden> load(const std::string& file) {
  std::ifstream in(std::string(ORV_CONTRACT_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<Golden> out;
  std::set<std::string> names;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    base::json::Ordered parsed;
    try {
      parsed = base::json::Ordered::parse(line);
    } catch (const std::exception& e) {
      ADD_FAILURE() << file << ":" << n << ": " << e.what();
      continue;
    }
    // Compact lines keep the "json" bytes exactly what the service writes.
    EXPECT_EQ(base::json::dump(parsed), line) << file << ":" << n << " is not in compact form";
    if (!(parsed.is_object() && parsed.size() == 2 && parsed.contains("case") && parsed["case"].is_string() &&
          parsed.contains("json"))) {
      ADD_FAILURE() << file << ":" << n << ": not a {\"case\", \"json\"} object";
      continue;
    }
    std::string name = parsed["case"].get<std::string>();
    EXPECT_TRUE(names.insert(name).second) << file << ": case " << name << " twice";
    out.push_back({name, base::json::dump(parsed["json"])});
  }
  EXPECT_FALSE(out.empty()) << file;
  return out;
}

template <class T>
void roundTrip(const std::string& file) {
  for (const Golden& g : load(file)) {
    auto record = decode<T>(g.json);
    ASSERT_TRUE(record.ok()) << file << ": " << g.name << ": " << record.error().text();
    EXPECT_EQ(encode(*record), g.json) << file << ": " << g.name;
  }
}

TEST(ContractRecords, State) { roundTrip<State>("state.jsonl"); }
TEST(ContractRecords, Request) { roundTrip<Request>("request.jsonl"); }
TEST(ContractRecords, Failure) { roundTrip<Failure>("failure.jsonl"); }
TEST(ContractRecords, Traffic) { roundTrip<Traffic>("traffic.jsonl"); }

// The catalogue answer's summaries are only written by the service: each
// golden line is what the encoder makes of the record named by its case.
template <class T>
void encodes(const std::string& file, const std::map<std::string, T>& records) {
  const auto golden = load(file);
  EXPECT_EQ(golden.size(), records.size()) << file;
  for (const Golden& g : golden) {
    auto it = records.find(g.name);
    ASSERT_NE(it, records.end()) << file << ": " << g.name;
    EXPECT_EQ(base::json::dump(catalog::to_json(it->second)), g.json) << file << ": " << g.name;
  }
}

TEST(ContractRecords, CatalogSummaries) {
  encodes<catalog::Country>("country.jsonl", {{"free and paid with cities", {"DE", true, true, {"ber", "fra"}, 3}},
                                              {"paid only without cities", {"US", false, true, {}, 1}}});
  encodes<catalog::Chain>("chain.jsonl", {{"two hops", {"NL", "DE"}}});
}

}  // namespace
}  // namespace orv::core
