#ifndef OVRA_TESTS_SUPPORT_FILES_H_
#define OVRA_TESTS_SUPPORT_FILES_H_
// Files in tests: the entries of a folder, a file's text, and golden files
// kept in golden/ beside the test source.
//
//   EXPECT_EQ(ovra_test::readText(dir + "/" + names[0]), OVRA_GOLDEN("flat_search_l2.prototxt"));
//   ovra_test::expectOneCase("gen_case/roipool", OVRA_GOLDEN_PATH("roipool.prototxt"));
//
// With GEN_CASE_UPDATE_GOLDEN set, the golden comparisons rewrite the golden
// file instead (review the diff before committing).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The build tree's root: the parent of the folder that holds the test program.
inline std::string buildRoot() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  const std::string path(exe, static_cast<size_t>(n));
  const std::string bin = path.substr(0, path.rfind('/'));
  return bin.substr(0, bin.rfind('/'));
}

// The path of the golden file `name` in the golden/ folder beside test_file
// (a __FILE__). A compiler cache may hand the compiler source paths relative
// to the build tree's root; those are resolved from there, so that a test in
// a child process with a working directory of its own still finds its files.
inline std::string goldenPath(const std::string& test_file, const std::string& name) {
  const std::string path = test_file.substr(0, test_file.rfind('/')) + "/golden/" + name;
  return path[0] == '/' ? path : buildRoot() + "/" + path;
}

inline std::string goldenFile(const std::string& test_file, const std::string& name) {
  return readText(goldenPath(test_file, name));
}

// Paths of the entries of folder (a recording folder such as "gen_case/roipool"), oldest first.
inline std::vector<std::string> caseFiles(const std::string& folder) {
  std::vector<std::string> paths;
  for (const std::string& name : listFiles(folder)) paths.push_back(folder + "/" + name);
  return paths;
}

// text equals the golden file at golden_path.
inline void expectGolden(const std::string& text, const std::string& golden_path) {
  if (std::getenv("GEN_CASE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, readText(golden_path)) << "golden file " << golden_path;
}

// Exactly one case file in folder, equal to the golden file at golden_path;
// the case file is removed afterwards so the next call starts from an empty folder.
inline void expectOneCase(const std::string& folder, const std::string& golden_path) {
  const std::vector<std::string> files = caseFiles(folder);
  ASSERT_EQ(files.size(), 1u) << folder;
  expectGolden(readText(files[0]), golden_path);
  std::remove(files[0].c_str());
}

}  // namespace ovra_test

#define OVRA_GOLDEN(name) ::ovra_test::goldenFile(__FILE__, name)
#define OVRA_GOLDEN_PATH(name) ::ovra_test::goldenPath(__FILE__, name)

#endif  // OVRA_TESTS_SUPPORT_FILES_H_
