// A project of 100,000 small files for the listing benchmarks: 10 x 10 x 10 folders of 100
// files each, made once in the temporary folder and kept for later runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

inline const std::filesystem::path& generated_tree() {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "corvane-bench-tree-100k";
    if (!fs::exists(dir / ".complete")) {
      fs::remove_all(dir);
      for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
          for (int c = 0; c < 10; ++c) {
            const fs::path leaf = dir / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                                  ("c" + std::to_string(c));
            fs::create_directories(leaf);
            for (int f = 0; f < 100; ++f)
              std::ofstream(leaf / ("file" + std::to_string(f) + ".txt")) << "line " << f << "\n";
          }
      std::ofstream(dir / ".complete") << "";
    }
    return dir;
  }();
  return root;
}
