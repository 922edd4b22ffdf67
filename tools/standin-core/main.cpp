// standin-core: a stand-in for the sing-box core in Corvane's tests.
//
//   standin-core run -c stdin|FILE -D DIR [--disable-color]
//   standin-core version
//   standin-core rule-set compile [--output OUT] SRC
//   standin-core rule-set match [-f source|binary] FILE TEXT
//
// README.md lists what it does and the STANDIN_* fault switches.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config.h"
#include "config/lint.h"
#include "faults.h"
#include "log.h"
#include "net.h"
#include "ruleset.h"
#include "service.h"

namespace {

using namespace standin;

int fatal(const std::string& text) {
  Logger::get().fatal(text);
  return 1;
}

int versionCommand(const Faults& faults) {
  auto& log = Logger::get();
  log.raw("sing-box version " + faults.version);
  log.raw("");
  log.raw("Environment: go1.24.0 linux/amd64");
  log.raw("Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api");
  log.raw("Revision: standin-core");
  log.raw("CGO: disabled");
  return 0;
}

struct RunArgs {
  std::string config = "stdin";
  std::string directory;
};

int runCommand(const RunArgs& args, const Faults& faults, const std::string& configText) {
  if (!args.directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(args.directory, ec);
    if (ec || chdir(args.directory.c_str()) != 0) {
      return fatal(fmt::format("set working directory: {}: {}", args.directory, ec ? ec.message() : "chdir failed"));
    }
  }
  if (faults.longLine > 0) Logger::get().raw("standin long line " + std::string(faults.longLine, 'x'));

  auto config = parseConfig(configText);
  if (!config) return fatal(fmt::format("decode config at {}: {}", args.config, config.error()));
  Logger::get().configure(faults.crlf, config->logTimestamp, parseLevel(config->logLevel), config->logDisabled);
  // The program's own consistency check, so every runtime test also proves
  // the documents the program builds are well formed; the stand-in's
  // stricter checks follow when the service starts.
  if (auto findings = corvane::config::lintConfig(config->document); !findings.empty()) {
    return fatal(fmt::format("check config at {}: {}", args.config, findings.front()));
  }

  Service service(std::move(*config), faults);
  if (auto started = service.start(); !started) return fatal(started.error());
  return service.run();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writes to a socket or pipe whose reader is gone report errors instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto faults = readFaults();
  if (!faults) return fatal(faults.error());
  Logger::get().configure(faults->crlf, false, Level::Info, false);
  NameTable::get().configure(faults->hosts, faults->failLookupHost);

  // Global flags may stand anywhere; what remains is the command and its
  // own arguments.
  RunArgs runArgs;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) {
      runArgs.config = args[++i];
    } else if ((args[i] == "-D" || args[i] == "--directory") && i + 1 < args.size()) {
      runArgs.directory = args[++i];
    } else if (args[i] == "--disable-color") {
      // The stand-in never colours its output.
    } else {
      rest.push_back(args[i]);
    }
  }
  std::string command = rest.empty() ? "" : rest.front();

  std::string configText;
  if (command == "run") {
    if (runArgs.config == "stdin") {
      configText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(runArgs.config, std::ios::binary);
      if (!in)
        return fatal(
            fmt::format("read config at {}: open {}: no such file or directory", runArgs.config, runArgs.config));
      std::ostringstream text;
      text << in.rdbuf();
      configText = text.str();
    }
    if (!faults->startCountFile.empty()) {
      if (auto counted = countStart(faults->startCountFile); !counted) return fatal(counted.error());
    }
  }

  for (int i = 1; i <= faults->printLines; ++i) Logger::get().raw(fmt::format("standin line {}", i));
  if (faults->exitCode) return *faults->exitCode;

  if (command == "run") return runCommand(runArgs, *faults, configText);
  if (command == "version") return versionCommand(*faults);
  if (command == "rule-set") return runRuleSetCommand(std::vector<std::string>(rest.begin() + 1, rest.end()));
  return fatal(command.empty() ? "missing command: run, version or rule-set" : "unknown command: " + command);
}
