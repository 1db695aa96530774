// The two files a cut holds open: the input, whose lock keeps other runs
// out until the moves are done, and the work file. Each is closed once,
// here: where the run lets go of it on purpose, or when the holder goes at
// the end of the run.
#pragma once

#include <cstdio>

class HeldFiles {
 public:
  HeldFiles() = default;
  ~HeldFiles() {
    close_work();
    close_input();
  }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  // Null until opened, and again once closed.
  std::FILE* input = nullptr;
  std::FILE* work = nullptr;

  // Closing only ends this run's hold on a file it has synced or given up,
  // so how the close went does not matter.
  void close_input() { close(input); }
  void close_work() { close(work); }

 private:
  static void close(std::FILE*& stream) {
    if (stream != nullptr) {
      static_cast<void>(std::fclose(stream));
      stream = nullptr;
    }
  }
};
