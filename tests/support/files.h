#ifndef OVRA_TESTS_SUPPORT_FILES_H_
#define OVRA_TESTS_SUPPORT_FILES_H_
// Files in tests: the entries of a folder, a file's text, and golden files
// kept in golden/ beside the test source.
//
//   EXPECT_EQ(ovra_test::readText(dir + "/" + names[0]), OVRA_GOLDEN("flat_search_l2.prototxt"));
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovra_test {

// Entry names of a folder, sorted (recorded case names carry the time: oldest first).
inline std::vector<std::string> listFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file `name` in the golden/ folder beside test_file.
inline std::string goldenFile(const std::string& test_file, const std::string& name) {
  return readText(test_file.substr(0, test_file.rfind('/')) + "/golden/" + name);
}

}  // namespace ovra_test

#define OVRA_GOLDEN(name) ::ovra_test::goldenFile(__FILE__, name)

#endif  // OVRA_TESTS_SUPPORT_FILES_H_
