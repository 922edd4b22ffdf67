/*
 * Replaces the files of an installation with those of an update package, and puts the old ones
 * back when a file cannot be replaced or the new version does not start. Launch copies a program
 * into a fresh temporary folder and starts the copy with the arguments for the update. Apply
 * unpacks into update/staging, moves each installed file to update/backup and the new one into its
 * place, starts the new version and waits for its marker file. The list of handled names links
 * these steps: rollback undoes exactly the names on it. Cleanup removes the working folder and the
 * temporary ones.
 */
#include "selfupdate/updater.h"

#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/hex.h"
#include "common/local_time.h"
#include "platform/crypto.h"

namespace corvane::selfupdate {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogName = "update.log";

// update.log: every line of this updater, with the local date and time.
class UpdateLog {
 public:
  UpdateLog(const fs::path& file, common::Clock& clock) : clock_(clock) {
    out_.open(file, std::ios::binary | std::ios::app | std::ios::out);
  }
  void line(std::string_view text) {
    // A log that could not be opened, or failed on a write, drops its lines; the update goes on
    // without it.
    if (!out_) return;
    const std::tm tm = common::localTime(clock_.now());
    out_ << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec)
         << text << '\n';
    out_.flush();
  }

 private:
  common::Clock& clock_;
  std::ofstream out_;
};

void sleepFor(const Env& env, common::Duration d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Runs the action up to kMoveTries times, pausing after each failure.
common::Status retry(const Env& env, const std::function<common::Status()>& action) {
  common::Status last;
  // On Windows a file another process still holds open can refuse to be moved; the pause gives it
  // time to be let go.
  for (int i = 0; i < kMoveTries; ++i) {
    last = action();
    if (last) return last;
    sleepFor(env, kMovePause);
  }
  return last;
}

// Looks at the entry itself and not through a link, so a link whose target is gone is still
// present and gets backed up.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

common::Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + ec.message());
  return {};
}

common::Status copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return common::fail("copy " + common::pathToUtf8(from) + ": " + ec.message());
  return {};
}

common::Status move(const Env& env, const fs::path& from, const fs::path& to) {
  return env.move ? env.move(from, to) : common::replaceFile(from, to);
}

// Puts the installation back as it was for the handled names, last first.
void rollback(const Env& env, const fs::path& installDir, const fs::path& backup,
              const std::vector<std::string>& handled) {
  // A name without a backup was new in this update and is only removed. Failures are passed over
  // so that the remaining names still get their turn.
  for (auto it = handled.rbegin(); it != handled.rend(); ++it) {
    const fs::path rel = common::pathFromUtf8(*it);
    (void)common::removeAll(installDir / rel);
    if (present(backup / rel)) (void)move(env, backup / rel, installDir / rel);
  }
}

std::string uniquePart() {
  if (auto r = platform::crypto::randomBytes(8)) return common::hexLower(*r);
  return std::to_string(platform::CurrentPid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

fs::path tempDirOf(const Env& env) {
  if (!env.tempDir.empty()) return env.tempDir;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path(".") : p;
}

}  // namespace

fs::path Dir(const fs::path& installDir) { return installDir / "update"; }
fs::path StartedMarker(const fs::path& installDir) { return Dir(installDir) / "started"; }

common::Result<std::unique_ptr<platform::WatchedProgram>> Start(const fs::path& program,
                                                                const std::vector<std::string>& args) {
  return platform::StartWatched(program, args, program.parent_path());
}

common::Status Launch(const fs::path& exe, const fs::path& package, const fs::path& installDir,
                      std::string_view version, int pid, const Env& env) {
  const fs::path temp = tempDirOf(env);
  // A folder of our own: made here, never one that was already there.
  fs::path folder;
  // create_directory returns false without an error when the folder already exists, and the next
  // round tries another name. A real error ends the search at once.
  for (int i = 0; i < 10 && folder.empty(); ++i) {
    fs::path candidate = temp / common::pathFromUtf8(std::string(kUpdaterFolderPrefix) + uniquePart());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      folder = std::move(candidate);
    } else if (ec) {
      return common::fail("mkdir " + common::pathToUtf8(candidate) + ": " + ec.message());
    }
  }
  if (folder.empty()) return common::fail("mkdir: no free updater folder in " + common::pathToUtf8(temp));
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

  // The updater runs from this copy, as Windows does not let a running program be overwritten and
  // Apply replaces Corvane.exe in the installation.
  const fs::path copy = folder / common::pathFromUtf8(kUpdaterName);
  if (auto s = copyFile(exe, copy); !s) return s;
  const std::vector<std::string> args = {
      std::string(kApplyUpdateArg) + common::pathToUtf8(package),
      std::string(kInstallDirArg) + common::pathToUtf8(installDir),
      std::string(kOldVersionArg) + std::string(version),
      std::string(kWaitParentArg) + std::to_string(pid),
  };
  if (env.startUpdater) return env.startUpdater(copy, args, folder);
  return platform::StartProgram(copy, args, folder);
}

common::Status Apply(const fs::path& package, const fs::path& installDir, std::string_view oldVersion,
                     const std::function<void()>& waitParent, const Starter& start, const Env& env) {
  common::Clock& clock = env.clock ? *env.clock : common::systemClock();
  const fs::path dir = Dir(installDir);
  UpdateLog log(dir / common::pathFromUtf8(kLogName), clock);
  log.line(common::sprintf("update from %s: %s → %s", oldVersion, common::pathToUtf8(package),
                           common::pathToUtf8(installDir)));
  if (waitParent) waitParent();

  // Leftovers of an earlier run have to go: rollback would put an old backup in place of a name
  // that is new in this update. Both folders lie under "update", which packageName skips, so no
  // package entry lands in them.
  const fs::path staging = dir / "staging";
  const fs::path backup = dir / "backup";
  (void)common::removeAll(staging);
  (void)common::removeAll(backup);

  // The installation's own files are untouched until the whole package is unpacked, so a failure
  // here needs no rollback.
  auto names = unzip(package, staging, env.limits);
  if (!names) {
    log.line("unpack: " + names.error().message());
    return common::fail(names.error());
  }

  std::vector<std::string> handled;
  for (const std::string& name : *names) {
    const fs::path rel = common::pathFromUtf8(name);
    const fs::path installed = installDir / rel;
    if (auto s = makeDirs(installed.parent_path()); !s) {
      rollback(env, installDir, backup, handled);
      return s;
    }
    if (present(installed)) {
      std::error_code ec;
      // An error is not looked at here: without the folder the move below fails and reports it.
      fs::create_directories((backup / rel).parent_path(), ec);
      auto moved = retry(env, [&] { return move(env, installed, backup / rel); });
      // This name is not in handled yet, and must not be: its backup failed, so rollback would
      // delete the installed file with nothing to put back.
      if (!moved) {
        log.line("back up " + name + ": " + moved.error().message());
        rollback(env, installDir, backup, handled);
        return common::fail(common::Error(name + ": " + moved.error().message(), moved.error()));
      }
    }
    // Entered after the backup and before the placing, so a failed placing puts this file back
    // too.
    handled.push_back(name);
    auto placed = retry(env, [&] { return move(env, staging / rel, installed); });
    if (!placed) {
      log.line("replace " + name + ": " + placed.error().message());
      rollback(env, installDir, backup, handled);
      return common::fail(common::Error(name + ": " + placed.error().message(), placed.error()));
    }
  }
  (void)common::removeAll(staging);
  log.line(common::sprintf("replaced %d files", names->size()));

  // A marker left from an earlier update would pass for a start of this version, so it is removed
  // before the program runs.
  const fs::path marker = StartedMarker(installDir);
  const fs::path program = installDir / common::pathFromUtf8(kProgramName);
  const auto restoreOld = [&] {
    rollback(env, installDir, backup, handled);
    (void)start(program, {std::string(kUpdateFailedArg)});
  };
  (void)common::removeAll(marker);
  auto started = start(program, {std::string(kUpdatedArg) + std::string(oldVersion)});
  if (!started) {
    log.line("start new version: " + started.error().message());
    restoreOld();
    return common::fail(started.error());
  }

  const common::SteadyTime deadline = clock.steadyNow() + kStartWait;
  for (;;) {
    if (present(marker)) {
      log.line("new version started");
      return {};
    }
    // A version that wrote its marker and ended at once has started all
    // the same: the marker is looked at once more after its end.
    if ((*started)->ended() && !present(marker)) {
      log.line("new version exited before it started: rolling back");
      restoreOld();
      return common::fail("the new version did not start");
    }
    const common::SteadyTime now = clock.steadyNow();
    // A program that still runs without a marker is left alone: the update counts as done, and the
    // backup is left in place.
    if (now >= deadline) {
      log.line("no start marker after 45 s; keeping the new version");
      return {};
    }
    // The last sleep is cut to end at the deadline, and the marker is looked at once more before
    // giving up. With a replaced clock, env.sleep has to move it forward, or the deadline never
    // comes.
    sleepFor(env, std::min(kStartPoll, deadline - now));
  }
}

// To be called only when Apply is done: it deletes the marker Apply waits for and the backup it
// would restore.
void Cleanup(const fs::path& installDir, const Env& env) {
  (void)common::removeAll(Dir(installDir));
  const fs::path temp = tempDirOf(env);
  std::error_code ec;
  // Collected first and removed afterwards, because it is unspecified whether a directory_iterator
  // notices entries removed while it runs.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (common::pathToUtf8(it->path().filename()).starts_with(kUpdaterFolderPrefix)) found.push_back(it->path());
  }
  for (const fs::path& p : found) (void)common::removeAll(p);
}

}  // namespace corvane::selfupdate
