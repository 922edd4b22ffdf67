#pragma once
// The headless host: the page's side of the bridge is a stream of JSON
// lines. Each line read is one message of the page (bridge.h); each reply
// and event is written as one line. End of input, Quit or SIGINT/SIGTERM
// (after quitOnSignals) end the run. Nothing but bridge messages is
// written to the output.
//
// The host functions ("shell" messages) it answers: "answerDialog" (path)
// sets the answer of the next open-file or save-file dialog ("" or none
// queued: the dialog is cancelled); the clipboard is the host's own text,
// so a test puts text there with "clipboardSet" and the page reads it back
// with "clipboardGet" (no system clipboard is touched); the other window
// functions of the desktop hosts succeed and do nothing ("isMaximised" is
// false).

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "shell/shell.h"

namespace corvane::shell {

class HeadlessShell final : public Shell {
 public:
  // Reads from inFd and writes to outFd (not closed here).
  HeadlessShell(CallFunc call, Hooks hooks, int inFd = 0, int outFd = 1);
  ~HeadlessShell() override;

  [[nodiscard]] common::Status Run() override;
  void Show() override;
  void Hide() override;
  void Quit() override;
  [[nodiscard]] common::Result<std::string> OpenFileDialog(const OpenFileOptions& opts) override;
  [[nodiscard]] common::Result<std::string> SaveFileDialog(const SaveFileOptions& opts) override;
  void Emit(std::string_view name, std::string json) override;

  // SIGINT and SIGTERM end the run as Quit does (one host per process).
  void quitOnSignals();
  bool visible() const { return visible_.load(); }

 private:
  Reply shellCall(std::string_view name, const json& args);
  std::string nextDialogAnswer();
  void writeLine(std::string text);

  CallFunc call_;
  Hooks hooks_;
  const int in_;
  const int out_;
  int wake_[2] = {-1, -1};  // written to end the read loop
  std::atomic<bool> visible_{false};
  std::mutex dialogMu_;  // leaf
  std::deque<std::string> dialogAnswers_;
  common::Guarded<std::string> clipboard_;
  std::mutex outMu_;  // leaf
  bool outBroken_ = false;
};

}  // namespace corvane::shell
