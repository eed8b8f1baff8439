// orv_l10n_gen TEXTS_DIR OUT_DIR [--require-all]: checks the text files and
// writes the compiled catalogue. Any problem fails the build, naming file and key.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ui/l10n/generator/catalogue_check.h"
#include "ui/l10n/generator/generate.h"

namespace {

// Rewrites a file only when its text changes, so an edit of one language
// recompiles one source.
bool writeIfChanged(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    if (in && old.str() == text) return true;
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv::ui::l10n::gen;
  if (argc < 3) {
    std::cerr << "usage: orv_l10n_gen TEXTS_DIR OUT_DIR [--require-all]\n";
    return 2;
  }
  const bool require_all = argc > 3 && std::string(argv[3]) == "--require-all";
  Inputs inputs;
  std::string error;
  if (!readInputs(argv[1], inputs, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::vector<Problem> problems;
  const Catalogue catalogue = checkInputs(inputs, problems);
  if (require_all) {
    for (const char* code : kLanguageCodes) {
      if (!inputs.files.count(std::string(code) + ".json")) {
        problems.push_back({inputs.directory + code + ".json", "", "missing language"});
      }
    }
  }
  for (const auto& problem : problems) std::cerr << problem.text() << "\n";
  if (!problems.empty()) {
    std::cerr << problems.size() << " problem(s) in the texts\n";
    return 1;
  }
  for (const auto& [name, text] : generateSources(catalogue)) {
    if (!writeIfChanged(std::filesystem::path(argv[2]) / name, text)) {
      std::cerr << argv[2] << "/" << name << ": cannot write\n";
      return 1;
    }
  }
  return 0;
}
