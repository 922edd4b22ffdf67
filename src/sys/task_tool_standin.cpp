/*
 * Plays the scheduler's command line on a folder: Run reads the arguments in one pass, checks
 * them, and then writes, reads or removes the one file that belongs to the task name. Nothing is
 * remembered between runs except the folder path, so the files are the whole state.
 */
#include "sys/task_tool_standin.h"

#include <system_error>

#include "common/files.h"
#include "sys/task_xml.h"

namespace corvane::sys {
namespace {

// Task documents are small; the tool would refuse anything near this.
constexpr std::size_t kMaxDocument = 1u << 20;

platform::CommandOutput failed(std::string text) { return {std::move(text) + "\r\n", common::fail("exit status 1")}; }

platform::CommandOutput invalidArgs() { return failed("ERROR: Invalid syntax."); }

}  // namespace

FolderTaskTool::FolderTaskTool(std::filesystem::path folder) : folder_(std::move(folder)) {}

platform::CommandOutput FolderTaskTool::Run(const std::vector<std::string>& args) {
  std::string op, name, xml;
  // Arguments not recognised here, such as /F, are skipped. /XML takes a value only after /Create;
  // in a query it stands alone.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/Create" || a == "/Query" || a == "/Delete") {
      op = a;
    } else if (a == "/TN" && i + 1 < args.size()) {
      name = args[++i];
    } else if (a == "/XML" && op == "/Create" && i + 1 < args.size()) {
      xml = args[++i];
    }
  }
  // Tasks live in the folder's root: a name is one plain file name.
  if (op.empty() || name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..") {
    return invalidArgs();
  }
  const std::filesystem::path file = folder_ / common::pathFromUtf8(name + ".xml");
  const std::string notFound = "ERROR: The system cannot find the file specified.";

  if (op == "/Create") {
    if (xml.empty()) return invalidArgs();
    auto doc = common::readDataFile(common::pathFromUtf8(xml), kMaxDocument);
    if (!doc) return failed(notFound);
    // Parsing is only a check. The bytes are stored as they came, so a UTF-16 document stays
    // UTF-16 and a query returns it unchanged.
    if (!parseXml(decodeToolOutput(*doc, nullptr))) return failed("ERROR: The task XML is malformed.");
    // The code is not looked at: if the folder cannot be made, the write below fails and reports
    // it.
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (auto written = common::writeFileAtomic(file, *doc, 0600); !written) {
      return failed("ERROR: " + written.error().message());
    }
    return {"SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", {}};
  }
  // Deleting reads the document as well, which is how a task that does not exist gets the "cannot
  // find" answer.
  auto doc = common::readDataFile(file, kMaxDocument);
  if (!doc) return failed(notFound);
  if (op == "/Query") return {std::move(*doc), {}};
  if (auto removed = common::removeAll(file); !removed) return failed("ERROR: " + removed.error().message());
  return {"SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", {}};
}

}  // namespace corvane::sys
