// The core as a child process of this program.
#include <atomic>
#include <thread>

#include "common/files.h"
#include "core/line_splitter.h"
#include "core/process.h"
#include "platform/process.h"

namespace corvane::core {
namespace {

// How long Wait gives the reader to finish the output after the child ended.
constexpr auto kReaderGrace = std::chrono::seconds(1);

class ChildBackend final : public Backend {
 public:
  ChildBackend(std::unique_ptr<platform::Child> child, LineFunc onLine)
      : child_(std::move(child)), read_(std::make_shared<DoneSignal>()) {
    reader_ = std::jthread([child = child_.get(), read = read_, onLine = std::move(onLine)] {
      LineSplitter lines(onLine);
      std::string buf(LineSplitter::kInitialBuffer, '\0');
      for (;;) {
        auto n = child->readOutput(buf);
        // A read error ends the output like its end does: nothing more can
        // come through this pipe.
        if (!n || *n == 0) break;
        lines.feed(std::string_view(buf.data(), *n));
      }
      lines.finish();
      read->set();
    });
  }

  ~ChildBackend() override {
    // Normally the reader has finished; otherwise (the backend is dropped
    // with its core still writing) it is told to stop before it is joined.
    if (!read_->isSet()) child_->stopOutput();
    reader_.join();
  }

  common::Status Interrupt() override { return platform::Interrupt(*child_); }

  common::Status Kill() override { return child_->kill(); }

  common::Status Wait() override {
    common::Status result = child_->wait();
    // Output held open by something the core started ends the reading after
    // the grace period; the tail is complete once the reader has finished.
    if (!read_->waitFor(kReaderGrace)) {
      child_->stopOutput();
      read_->waitFor(kReaderGrace);
    }
    return result;
  }

 private:
  std::unique_ptr<platform::Child> child_;
  std::shared_ptr<DoneSignal> read_;  // set when the reader has finished
  std::jthread reader_;
};

}  // namespace

common::Result<std::shared_ptr<Backend>> StartChild(const std::filesystem::path& core,
                                                    const std::filesystem::path& workDir, std::string configJson,
                                                    LineFunc onLine) {
  platform::Cmd cmd;
  cmd.path = core;
  cmd.args = {"run", "-c", "stdin", "-D", common::pathToUtf8(workDir), "--disable-color"};
  cmd.dir = workDir;
  // The configuration, with the control secret and node credentials in it,
  // goes only through standard input: never onto the command line.
  cmd.input = std::move(configJson);
  platform::PrepareCmd(cmd);
  auto child = platform::StartCmd(cmd);
  if (!child) return std::unexpected(std::move(child.error()));
  platform::AttachCmd(**child);
  if (!onLine) onLine = [](std::string_view) {};
  return std::make_shared<ChildBackend>(std::move(*child), std::move(onLine));
}

}  // namespace corvane::core
