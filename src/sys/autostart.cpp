/*
 * Creates, reads, repairs and removes the log-on entry that starts the program, either as a value
 * under the user's Run key or as a scheduled task. SetAutoStart switches between the two; for a
 * task it builds an XML document, writes it to a held temporary file and has the scheduler's tool
 * import it. GetAutoStart goes the other way, asking the tool for the task's XML and falling back
 * to the Run value. System access goes through the functions and pointers in env_, which the
 * constructor completes. The remaining checks judge whether a found entry belongs to this
 * executable and user and whether its path is likely to last.
 */
#include "sys/autostart.h"

#include <system_error>

#include "common/files.h"
#include "common/hex.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/crypto.h"
#include "platform/elevation.h"
#include "platform/exe_path.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "sys/task_xml.h"

namespace corvane::sys {
namespace {

using platform::Hive;
using platform::RegAccess;

// taskDocumentText spells out the same argument in its Arguments element, so a change here needs
// one there too.
constexpr std::string_view kMinimized = "--minimized";

// The quotes keep a path with spaces in one piece and let commandPath find it again between the
// first two of them.
std::string runValue(const std::filesystem::path& exe) {
  return "\"" + common::pathToUtf8(exe) + "\" " + std::string(kMinimized);
}

// Calls fn with every element at root>outer>inner, in document order.
template <class Fn>
void eachAt(const XmlElement& root, std::string_view outer, std::string_view inner, Fn fn) {
  for (const auto& o : root.children) {
    if (o.name != outer) continue;
    for (const auto& i : o.children) {
      if (i.name == inner) fn(i);
    }
  }
}

// The last inner element's truth value when one is present. A text that
// is no truth value makes the document unreadable.
common::Result<std::optional<bool>> lastBool(const XmlElement& parent, std::string_view name) {
  std::optional<bool> value;
  for (const auto& c : parent.children) {
    if (c.name != name) continue;
    auto b = parseXmlBool(c.text);
    // The first unreadable text ends the search, even if a later element would read. Callers can
    // tell this error from an empty optional, which means that no such element exists.
    if (!b) return std::unexpected(std::move(b.error()));
    value = *b;
  }
  return value;
}

// The last inner element's text ("" when absent).
std::string lastText(const XmlElement& parent, std::string_view name) {
  std::string value;
  for (const auto& c : parent.children) {
    // A later element replaces an earlier one even when its text is empty.
    if (c.name == name) value = c.text;
  }
  return value;
}

// The task document puts its command in quotes; without them the path can be compared with a plain
// one. A text of nothing but quotes becomes empty.
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The part after the last backslash (all of it without one).
std::string_view accountUser(std::string_view account) {
  const auto slash = account.rfind('\\');
  return slash == std::string_view::npos ? account : account.substr(slash + 1);
}

}  // namespace

std::string commandPath(std::string_view value) {
  const std::string_view v = common::trimSpace(value);
  if (v.starts_with('"')) {
    const auto close = v.find('"', 1);
    // Without a closing quote the search for .exe below decides instead.
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
  }
  // ASCII-lowered copy, so the positions are those of the original text
  // whatever letters it holds.
  const auto exe = common::asciiLower(v).find(".exe");
  // The 4 takes in the extension itself: in C:\App\x.exe --minimized it is found at 8, so the
  // first 12 characters are the path.
  if (exe != std::string::npos) return std::string(v.substr(0, exe + 4));
  return std::string(v);
}

std::string taskDocumentText(std::string_view account, const std::filesystem::path& exe) {
  // Account and folder names may hold characters such as an ampersand, which would break the
  // document if written as they are.
  const std::string user = escapeXmlText(account);
  const std::string command = escapeXmlText(common::pathToUtf8(exe));
  const std::string dir = escapeXmlText(common::pathToUtf8(exe.parent_path()));
  // The declaration says UTF-16 because taskDocument encodes the text that way before it reaches
  // the tool. The account appears twice: in the trigger it limits the start to that user's log-on,
  // in the principal it names who the task runs as. PT3S delays the start by three seconds, and
  // PT0S lifts the time limit, without which the scheduler would end a long-running program.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Corvane</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "      <Delay>PT3S</Delay>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>false</StartWhenAvailable>\n"
         "    <IdleSettings>\n"
         "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
         "      <RestartOnIdle>false</RestartOnIdle>\n"
         "    </IdleSettings>\n"
         "    <Enabled>true</Enabled>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <Priority>4</Priority>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>\"" +
         command +
         "\"</Command>\n"
         "      <Arguments>--minimized</Arguments>\n"
         "      <WorkingDirectory>" +
         dir +
         "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>";
}

std::string taskDocument(std::string_view account, const std::filesystem::path& exe) {
  const std::u16string text = common::toUtf16(taskDocumentText(account, exe));
  // The byte-order mark for little-endian, which fixes the byte order of the loop below.
  std::string out = "\xFF\xFE";
  out.reserve(2 + text.size() * 2);
  for (char16_t u : text) {
    // Low byte first, whatever the machine's own order: the letter A, 0x0041, becomes 41 00.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::optional<AutoStartEntry> readTaskQuery(std::string_view output,
                                            const std::function<std::string(std::string_view)>& decodeOem) {
  std::string text = decodeToolOutput(output, decodeOem);
  // The declaration names the tool's encoding, which the text no longer has.
  if (const auto decl = text.find("?>"); decl != std::string::npos) text.erase(0, decl + 2);
  auto doc = parseXml(text);
  if (!doc) return std::nullopt;

  // On unless something says otherwise, since the Enabled elements may be absent.
  bool enabled = true;
  bool readable = true;
  // An element switched off, or one whose switch does not read.
  const auto switchedOff = [&](const XmlElement& e) {
    auto on = lastBool(e, "Enabled");
    if (!on) readable = false;
    // Compares with an optional holding false, so an absent switch, which is an empty optional,
    // does not count as off.
    if (on && *on == std::optional<bool>(false)) enabled = false;
  };
  for (const auto& settings : doc->children) {
    if (settings.name == "Settings") switchedOff(settings);
  }
  std::string user;
  eachAt(*doc, "Triggers", "LogonTrigger", [&](const XmlElement& trigger) {
    switchedOff(trigger);
    // Of several log-on triggers the last one with a non-empty account supplies the user; an empty
    // one does not erase what was found.
    if (std::string id = lastText(trigger, "UserId"); !id.empty()) user = std::move(id);
  });
  // Points into doc, so doc must stay alive and unchanged until the entry is built. The first Exec
  // is kept.
  const XmlElement* exec = nullptr;
  eachAt(*doc, "Actions", "Exec", [&](const XmlElement& e) {
    if (!exec) exec = &e;
  });
  // A switch that does not read discards the whole task, and GetAutoStart then goes on to the Run
  // value.
  if (!readable || !exec) return std::nullopt;
  return AutoStartEntry{std::string(kAutoStartTask), trimQuotes(lastText(*exec, "Command")), !enabled, user};
}

AutoStart::AutoStart(AutoStartEnv env) : env_(std::move(env)) {
  // Filling the unset members here lets the other methods use them without a check, and a caller
  // may replace just some of them. The registry and task tool are borrowed, so those passed in
  // must outlive this object.
  if (!env_.registry) env_.registry = &platform::systemRegistry();
  if (!env_.tasks) env_.tasks = &detail::systemTaskTool();
  if (!env_.exePath) env_.exePath = [] { return platform::ExecutablePath(); };
  if (!env_.currentUser) env_.currentUser = detail::systemCurrentUser;
  if (!env_.tempDir) env_.tempDir = detail::systemTempDir;
  if (!env_.removableDrive) env_.removableDrive = detail::systemRemovableDrive;
  if (!env_.elevated) env_.elevated = platform::IsElevated;
  if (!env_.holdNewFile) env_.holdNewFile = detail::systemHoldNewFile;
  if (!env_.decodeOem) env_.decodeOem = detail::systemDecodeOem;
}

platform::CommandOutput AutoStart::schtasks(const std::vector<std::string>& args) { return env_.tasks->Run(args); }

common::Status AutoStart::SetAutoStart(std::string_view method) {
  auto exe = env_.exePath();
  if (!exe) return std::unexpected(std::move(exe.error()));
  if (method == kAutoStartRun) {
    // The task goes first, because GetAutoStart would prefer it to the Run value. If the key then
    // cannot be opened, neither entry is left for certain, and the caller gets the error.
    DeleteAutoStartTask();
    auto key = env_.registry->CreateKey(Hive::CurrentUser, platform::kRunKey, RegAccess::Write);
    if (!key) return std::unexpected(std::move(key.error()));
    // A Run value the user once switched off would stay off.
    (void)enableStartupEntry();
    return (*key)->SetString(kAutoStartName, runValue(*exe));
  }
  if (method == kAutoStartTask) {
    // Tested before anything changes, so a refused request leaves the present entry alone.
    if (!env_.elevated()) return common::fail("administrator rights required");
    // The Run value is removed only once the task exists; if creation fails, the old way of
    // starting remains.
    if (auto made = createTask(*exe); !made) return made;
    removeRunValue();
    return {};
  }
  // Both removals ignore their outcome, so this branch reports success even when there was nothing
  // to remove.
  removeRunValue();
  DeleteAutoStartTask();
  return {};
}

common::Status AutoStart::createTask(const std::filesystem::path& exe) {
  auto user = env_.currentUser();
  if (!user) return std::unexpected(std::move(user.error()));
  // The file has to live until the tool has finished reading it; it is destroyed, and so deleted,
  // when this method returns. /F below replaces a task of the same name without asking.
  auto file = env_.holdNewFile(env_.tempDir(), taskDocument(*user, exe));
  if (!file) return std::unexpected(std::move(file.error()));
  platform::CommandOutput out =
      schtasks({"/Create", "/TN", std::string(kAutoStartName), "/XML", common::pathToUtf8((*file)->path()), "/F"});
  if (out.status) return {};
  // The tool says why in its own words, in the console's code page.
  const std::string said(common::trimSpace(decodeToolOutput(out.output, env_.decodeOem)));
  // With nothing printed, the status of the run itself is the only explanation left.
  if (said.empty()) return out.status;
  return common::fail(said);
}

// /F suppresses the tool's confirmation question, which nobody would be there to answer.
void AutoStart::DeleteAutoStartTask() { (void)schtasks({"/Delete", "/TN", std::string(kAutoStartName), "/F"}); }

std::optional<AutoStartEntry> AutoStart::queryTask() {
  platform::CommandOutput out = schtasks({"/Query", "/TN", std::string(kAutoStartName), "/XML"});
  // A failed query is treated as no task, whether it is absent or the tool could not run.
  if (!out.status) return std::nullopt;
  return readTaskQuery(out.output, env_.decodeOem);
}

AutoStartEntry AutoStart::GetAutoStart() {
  if (auto task = queryTask()) return std::move(*task);
  auto key = env_.registry->OpenKey(Hive::CurrentUser, platform::kRunKey, RegAccess::Read);
  if (!key) return {};
  auto value = (*key)->GetString(kAutoStartName);
  if (!value) return {};
  return AutoStartEntry{std::string(kAutoStartRun), commandPath(*value), startupDisabled(), ""};
}

common::Status AutoStart::RepairAutoStart() { return enableStartupEntry(); }

void AutoStart::removeRunValue() {
  auto key = env_.registry->OpenKey(Hive::CurrentUser, platform::kRunKey, RegAccess::Write);
  if (key) (void)(*key)->DeleteValue(kAutoStartName);
}

common::Status AutoStart::enableStartupEntry() {
  auto key = env_.registry->OpenKey(Hive::CurrentUser, kStartupApprovedRunKey, RegAccess::Write);
  // Without the key there is no mark that switches the entry off, so nothing needs doing and that
  // counts as success. A missing value below is treated the same way, while other failures to
  // delete are reported.
  if (!key) return {};
  auto deleted = (*key)->DeleteValue(kAutoStartName);
  if (!deleted && deleted.error().is(common::kNotExistCode)) return {};
  return deleted;
}

bool AutoStart::startupDisabled() {
  auto key = env_.registry->OpenKey(Hive::CurrentUser, kStartupApprovedRunKey, RegAccess::Read);
  if (!key) return false;
  auto mark = (*key)->GetBinary(kAutoStartName);
  // An odd first byte means switched off: 3 does, 2 does not. A missing or empty mark leaves the
  // entry counted as enabled.
  return mark && !mark->empty() && (static_cast<unsigned char>((*mark)[0]) & 1) != 0;
}

bool AutoStart::SameExe(std::string_view path) {
  auto exe = env_.exePath();
  if (!exe || path.empty()) return false;
  std::filesystem::path p = common::pathFromUtf8(path);
  std::error_code ec;
  // Resolving fails for a file that no longer exists; the path is then compared as given, so a
  // stale entry can still be matched by its text.
  if (auto resolved = std::filesystem::canonical(p, ec); !ec) p = resolved;
  // The extended-length prefix has to go before comparing, or the same file would look different
  // in its two spellings.
  const std::string given = platform::cleanWindowsPath(platform::withoutExtendedPrefix(common::pathToUtf8(p)));
  return common::equalFold(given, platform::cleanWindowsPath(common::pathToUtf8(*exe)));
}

bool AutoStart::SameUser(std::string_view account) {
  if (account.empty()) return true;
  auto me = env_.currentUser();
  if (!me) return true;
  if (common::equalFold(account, *me)) return true;
  // Lets a bare name match a qualified one: anna equals PC\Anna. The part before the backslash
  // plays no role here, so PC\anna and OFFICE\anna match as well.
  return common::equalFold(accountUser(account), accountUser(*me));
}

std::string AutoStart::UnsteadyPath(std::string_view path) {
  const std::string p = common::toLower(platform::cleanWindowsPath(path));
  const std::string temp = common::toLower(platform::cleanWindowsPath(common::pathToUtf8(env_.tempDir())));
  // The added backslash keeps a sibling folder from matching: with C:\Temp as the folder,
  // C:\Temp2\x.exe does not begin with C:\Temp\. This test comes first, so a temporary folder on a
  // removable drive gives temp.
  if (p.starts_with(temp + "\\") || p.find("\\appdata\\local\\temp\\") != std::string::npos) return "temp";
  const std::string clean = platform::cleanWindowsPath(path);
  // A volume name of two characters is a drive letter with its colon. Network paths have longer
  // ones and are not asked about; for E:\x.exe the question is put for the root E:\.
  if (platform::windowsVolumeNameLength(clean) == 2 && env_.removableDrive(clean.substr(0, 2) + "\\"))
    return "removable";
  return "";
}

namespace detail {

common::Result<std::string> newTaskFileName() {
  // Random digits make a clash with a file already in the folder unlikely. When no random bytes
  // can be had, the error is passed on instead of falling back to a fixed name.
  auto random = platform::crypto::randomBytes(8);
  if (!random) return std::unexpected(std::move(random.error()));
  return "corvane-task-" + common::hexLower(*random) + ".xml";
}

}  // namespace detail
}  // namespace corvane::sys
