// The receiving targets' working directory: two levels below a fresh temporary directory, so
// that a file created outside the current directory shows, entered for each input and emptied
// after it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fuzzing {

class WorkDir {
 public:
  WorkDir() {
    char pattern[] = "/tmp/brivo-fuzz-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "a" / "b");
  }

  // The working directory for one input, and back to where the fuzzer runs (it reads its corpus
  // and writes its findings there by relative paths).
  void enter() {
    back_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "a" / "b");
  }
  void leave() { std::filesystem::current_path(back_); }

  // The names in the current directory; aborts when anything appeared outside it.
  std::set<std::string> names() const {
    expect_only(root_, "a");
    expect_only(root_ / "a", "b");
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      found.insert(e.path().filename().string());
    }
    return found;
  }
  void clear() const {
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      std::filesystem::remove_all(e.path());
    }
  }

 private:
  static void expect_only(const std::filesystem::path& dir, const char* name) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename() != name) {
        std::fprintf(stderr, "a file outside the working directory: %s\n", e.path().c_str());
        std::abort();
      }
    }
  }

  std::filesystem::path root_;
  std::filesystem::path back_;
};

inline WorkDir& work_dir() {
  static WorkDir dir;
  return dir;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  work_dir().leave();  // the fuzzer writes the failing input where it runs
  std::abort();
}

}  // namespace fuzzing
