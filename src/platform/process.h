#pragma once
// Child processes of the program's own work: the core and its commands.
//
// A child gets its standard input from a buffer we hand over (then end of
// input) and writes its standard output, and usually its standard error, into
// one pipe that the caller reads. On Linux every child is forked by one
// long-lived launcher thread, so that the parent-death signal the child asks
// for (SIGKILL) is tied to the program's life and not to whichever thread
// happened to start it; the child gets its own process group, default signal
// dispositions and no descriptor but its three standard ones. On Windows the
// child starts hidden in a new process group and inherits only its three pipe
// ends; AttachCmd puts it into the program's kill-on-close job.

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace corvane::platform {

// Code of the error returned when a child is signalled after it has been
// waited for (its process id may already belong to someone else).
inline constexpr std::string_view kProcessDoneCode = "process.done";
// Codes of the errors of work ended by its time limit ("context deadline
// exceeded") or by a stop request ("context canceled").
inline constexpr std::string_view kDeadlineExceededCode = "context.deadlineExceeded";
inline constexpr std::string_view kCanceledCode = "context.canceled";

// A command not yet started.
struct Cmd {
  // The executable. A bare file name is looked up in PATH.
  std::filesystem::path path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The current folder of the child; empty: ours.
  std::filesystem::path dir;
  // Standard input: these bytes, then end of input.
  std::string input;
  // Standard error goes into the output pipe with standard output; when
  // false it is discarded.
  bool stderrToOutput = true;
  // Set by PrepareCmd.
  bool hidden = false;
  bool newProcessGroup = false;
};

// Makes cmd start without a window and in a new process group (on Windows
// CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP and a hidden start-up window).
void PrepareCmd(Cmd& cmd);

// A started child. Signalling and waiting are safe from several threads; the
// output is read by one thread. Its methods are names of our own, so they
// follow the house scheme (interrupt, kill, wait); the core's Backend keeps
// the system's names (Interrupt, Kill, Wait), as does Interrupt(Child&).
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never waited for is killed and reaped here.
  ~Child();

  int pid() const;

  // Blocks until output is available and copies some into buf. 0 means the
  // end of output: every writer closed the pipe, or stopOutput was called and
  // what was already in the pipe has been read.
  [[nodiscard]] common::Result<std::size_t> readOutput(std::span<char> buf);
  // Makes readOutput stop waiting (for output held open by descendants of an
  // ended child). Any thread.
  void stopOutput();

  // The graceful stop: SIGINT to the child's process group on Linux, the
  // console break on Windows. An error when the child has been waited for.
  [[nodiscard]] common::Status interrupt();
  // Ends the child at once (on Linux its whole process group). An error when
  // the child has been waited for.
  [[nodiscard]] common::Status kill();
  // Blocks until the child has ended; nothing for exit code 0, otherwise an
  // error naming the exit status ("exit status 1", "signal: killed").
  // Called once.
  [[nodiscard]] common::Status wait();

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Called once at program start (the programs' main, the test main): on Linux
// a write to a pipe or socket whose reader has gone then fails with EPIPE
// instead of ending the program. Nothing to do on Windows.
void ignoreBrokenPipe();

// Starts cmd. A start error names the executable.
[[nodiscard]] common::Result<std::unique_ptr<Child>> StartCmd(const Cmd& cmd);

// Ties a started child to the program's life: on Windows it joins the
// program's kill-on-close job (created on first use); on Linux the child
// already asked for SIGKILL when the launcher thread ends. Failures are
// silent: the child then simply does not end with the program.
void AttachCmd(Child& child);

// Asks a child started by PrepareCmd to end gracefully (see Child::interrupt).
// On Windows: under one process-wide lock, attach to the child's console,
// send CTRL_BREAK_EVENT to its process group and detach.
[[nodiscard]] common::Status Interrupt(Child& child);

// This process's id.
int CurrentPid();

// The arguments after the program name, in UTF-8 (on Windows read from the
// process's UTF-16 command line, not from argv's code page).
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Starts a copy of a program as the user would: normally (not hidden, not
// tied to this program's life), in dir, with args after the program name.
// Returns once it started; the system's error when it did not.
[[nodiscard]] common::Status StartProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                          const std::filesystem::path& dir);

// A program started by StartWatched. It runs on its own as StartProgram's
// copies do (it outlives this program); this only tells whether it has
// ended, without blocking, so nobody has to sit in a wait for a program
// that may run for days.
class WatchedProgram {
 public:
  virtual ~WatchedProgram() = default;
  // True once the program has ended.
  virtual bool ended() = 0;
};

// Starts a program as StartProgram does and keeps watch over its end.
[[nodiscard]] common::Result<std::unique_ptr<WatchedProgram>> StartWatched(const std::filesystem::path& exe,
                                                                           const std::vector<std::string>& args,
                                                                           const std::filesystem::path& dir);

// Waits at most 10 s for the process with this id to end; returns at once
// when it cannot be opened (for example because it has already ended).
void WaitPid(int pid);

// What a finished command left behind.
struct CommandOutput {
  // Standard output (and standard error when the command asked for it), cut
  // at kMaxCommandOutput.
  std::string output;
  // Nothing for exit code 0; otherwise why the command failed: its start
  // error, its exit status, or "context deadline exceeded" /
  // "context canceled" when it was killed for the limit or the stop request.
  common::Status status;
};

inline constexpr std::size_t kMaxCommandOutput = 4u << 20;

// Runs cmd (normally after PrepareCmd) to its end and collects its output.
// The child is killed when timeout passes or stop is requested. Never waits
// longer than timeout plus the few seconds a killed child needs to go.
CommandOutput RunCommand(const Cmd& cmd, common::Duration timeout, std::stop_token stop = {});

// The command line that CreateProcessW needs for argv, quoted so that
// CommandLineToArgvW gives argv back (UTF-8 in, UTF-8 out).
std::string windowsCommandLine(const std::vector<std::string>& argv);

// The arguments CommandLineToArgvW reads from a parameter text (a command
// line without the program name), UTF-8 in and out.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

}  // namespace corvane::platform
