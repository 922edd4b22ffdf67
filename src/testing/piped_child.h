#pragma once
// A program started by a test with pipes on its standard input and output,
// for tests that talk to one of our programs line by line (the headless
// host, the single-instance helper). Standard error is passed through.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

class PipedChild {
 public:
  // Starts path with the arguments (after the program name) in folder dir
  // ("" = ours) with extra environment entries "NAME=value". Fails the
  // current test (ADD_FAILURE) when it cannot start.
  PipedChild(const std::string& path, const std::vector<std::string>& args, const std::string& dir = "",
             const std::vector<std::string>& env = {});
  // Closes its input and waits for it.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes text and a newline.
  void writeLine(std::string_view text);
  // The next line of its output without the newline; "" with eof() at the
  // end of its output.
  std::string readLine();
  bool eof() const { return eof_; }
  void closeInput();
  // Waits for the end; the exit code, or 128 + signal.
  int wait();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool eof_ = false;
  int status_ = -1;
};

}  // namespace corvane::testing
