// Child processes on Windows: hidden, in a new process group, inheriting only
// their three pipe ends, and tied to the program by a kill-on-close job.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/guarded.h"
#include "common/win/win_text.h"
#include "platform/process.h"
#include "platform/win/system_proc.h"

namespace corvane::platform {
namespace {

// Sole owner of a kernel handle: moving empties the source, so each handle is closed once. Windows
// reports failure as null from some calls and INVALID_HANDLE_VALUE from others; the constructor
// turns both into null, so one bool test serves for all of them.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The program's one kill-on-close job; nullptr when it could not be made.
HANDLE jobObject() {
  // Set up once, even when several threads arrive together. A failure is remembered as nullptr and
  // not tried again.
  static HANDLE job = []() -> HANDLE {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(h);
      return nullptr;
    }
    return h;  // never closed: the job ends with the process
  }();
  return job;
}

// Console entry points, looked up by name on first use.
using AttachConsoleFn = BOOL(WINAPI*)(DWORD);
using GenerateCtrlEventFn = BOOL(WINAPI*)(DWORD, DWORD);
using FreeConsoleFn = BOOL(WINAPI*)();
const win::SystemProc<AttachConsoleFn> attachConsole(L"kernel32.dll", "AttachConsole");
const win::SystemProc<GenerateCtrlEventFn> generateCtrlEvent(L"kernel32.dll", "GenerateConsoleCtrlEvent");
const win::SystemProc<FreeConsoleFn> freeConsole(L"kernel32.dll", "FreeConsole");

// Serialises console attachment: a process has one console at a time, so two
// interrupts must not attach at once.
std::mutex& interruptLock() {
  static std::mutex mu;
  return mu;
}

// One end of a pipe for the child (inheritable, synchronous) and ours
// (overlapped, so that reads and writes can be abandoned).
struct PipePair {
  Handle ours;
  Handle child;
};

// Makes a named pipe because anonymous pipes cannot do overlapped I/O. childWrites gives the
// direction: true makes our end read-only and the child's write-only, as for its output; false is
// the reverse, as for its input. The process id, counter and tick count keep names apart.
[[nodiscard]] common::Result<PipePair> makePipe(bool childWrites) {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\corvane-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  // FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists, instead of
  // joining it.
  DWORD openMode =
      (childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipePair p;
  p.ours = Handle(CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   65536, 65536, 0, nullptr));
  if (!p.ours) return std::unexpected(common::win::lastError("CreateNamedPipe"));
  // TRUE makes the child's end inheritable; ours was created without security attributes and is
  // not.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  p.child = Handle(CreateFileW(name.c_str(), childWrites ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.child) return std::unexpected(common::win::lastError("CreateFile pipe"));
  return p;
}

// Waits for an overlapped operation or the abandon event; an abandoned
// operation is cancelled and what it managed is still counted.
bool finishOverlapped(HANDLE h, OVERLAPPED& ov, HANDLE abandon, DWORD& n, DWORD& err) {
  // With no abandon event only the operation itself is waited for. When both are signalled the
  // lower index wins, so a finished operation is not cancelled.
  HANDLE waits[2] = {ov.hEvent, abandon};
  DWORD r = WaitForMultipleObjects(abandon ? 2 : 1, waits, FALSE, INFINITE);
  if (r != WAIT_OBJECT_0) CancelIoEx(h, &ov);
  // Waiting here (TRUE) matters after a cancel too: the system may use ov and the data buffer
  // until the operation has really ended, and callers keep ov on their stack.
  if (!GetOverlappedResult(h, &ov, &n, TRUE)) {
    err = GetLastError();
    return false;
  }
  return true;
}

}  // namespace

// State shared by the reader, the waiter, the input writer and whoever kills or interrupts the
// child. Member order matters: writer is declared last, so it is destroyed, and joined, before the
// inputStop handle it uses is closed.
struct Child::Impl {
  Handle process;
  DWORD pid = 0;
  Handle out;   // our overlapped read end of the output pipe
  Handle wake;  // manual-reset event: stopOutput
  Handle readEvent;
  std::atomic<bool> stopped{false};
  std::size_t drainedAfterStop = 0;

  common::Locked<bool> waited{false};  // set once the exit code was read
  // Set when wait() begins and never cleared; from then on the destructor leaves the process
  // running.
  std::atomic<bool> waiting{false};

  Handle inputStop;     // manual-reset event ending the input writer
  std::jthread writer;  // feeds standard input

  bool ended() { return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends a child that nobody has begun to wait for, giving it up to five seconds to go. The input
// writer is then stopped through its event, since it could otherwise block on a full pipe and hold
// up the join.
Child::~Child() {
  if (!impl_) return;
  if (!impl_->waiting.load() && !impl_->ended()) {
    TerminateProcess(impl_->process.get(), 1);
    WaitForSingleObject(impl_->process.get(), 5000);
  }
  if (impl_->writer.joinable()) {
    SetEvent(impl_->inputStop.get());
    impl_->writer.join();
  }
}

int Child::pid() const { return static_cast<int>(impl_->pid); }

// Blocks until output arrives, the child's end closes or stopOutput is called. Zero means the end
// of output, or an empty buf. Calls must not overlap, because they share one event.
common::Result<std::size_t> Child::readOutput(std::span<char> buf) {
  Impl& d = *impl_;
  if (buf.empty()) return std::size_t{0};
  const bool stopped = d.stopped.load();
  if (stopped) {
    // Only what already sits in the pipe, and not without end.
    DWORD avail = 0;
    if (!PeekNamedPipe(d.out.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return std::size_t{0};
    // Checked before the read, so the limit is soft: with exactly 1048576 bytes drained one more
    // read of up to 1048576 is allowed, making 2097152 at most. This keeps a child that writes on
    // and on from holding the reader.
    if (d.drainedAfterStop > (1u << 20)) return std::size_t{0};
  }
  OVERLAPPED ov{};
  ov.hEvent = d.readEvent.get();
  ResetEvent(ov.hEvent);
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20));
  DWORD n = 0;
  if (!ReadFile(d.out.get(), buf.data(), want, nullptr, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
    if (err != ERROR_IO_PENDING) return std::unexpected(common::Error("read output: " + common::win::errorText(err)));
  }
  // Completed at once or pending: the count comes from the overlapped result.
  DWORD err = 0;
  // After a stop, wake stays signalled and would cancel the draining read, so it is left out. The
  // peek has already shown that data is there.
  if (!finishOverlapped(d.out.get(), ov, stopped ? nullptr : d.wake.get(), n, err)) {
    if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return std::size_t{0};
    return std::unexpected(common::Error("read output: " + common::win::errorText(err)));
  }
  if (stopped) d.drainedAfterStop += n;
  return static_cast<std::size_t>(n);
}

void Child::stopOutput() {
  // The flag goes first: a reader woken by the event returns, and its next call must already see
  // the stop and switch to draining.
  impl_->stopped.store(true);
  SetEvent(impl_->wake.get());
}

common::Status Child::interrupt() { return Interrupt(*this); }

common::Status Child::kill() {
  Impl& d = *impl_;
  // Held across TerminateProcess, so wait() cannot record the exit between the check and the kill.
  auto waited = d.waited.lock();
  if (*waited) return common::fail("os: process already finished", std::string(kProcessDoneCode));
  if (!TerminateProcess(d.process.get(), 1)) return common::fail(common::win::lastError("TerminateProcess"));
  return common::ok();
}

// Blocks without limit and turns the exit code into a status: 0 is ok, 3 becomes the error "exit
// status 3". Once the process has ended, waited is set even if the code cannot be read, so later
// kill and interrupt calls report a finished process.
common::Status Child::wait() {
  Impl& d = *impl_;
  d.waiting.store(true);
  if (WaitForSingleObject(d.process.get(), INFINITE) != WAIT_OBJECT_0) {
    return common::fail(common::win::lastError("WaitForSingleObject"));
  }
  DWORD code = 0;
  BOOL got = GetExitCodeProcess(d.process.get(), &code);
  *d.waited.lock() = true;
  if (!got) return common::fail(common::win::lastError("GetExitCodeProcess"));
  if (code == 0) return common::ok();
  return common::fail("exit status " + std::to_string(code));
}

// Both settings serve Interrupt: without a window the child still has a console to attach to, and
// its own group lets the break event reach it without hitting this program.
void PrepareCmd(Cmd& cmd) {
  cmd.hidden = true;
  cmd.newProcessGroup = true;
}

// Builds the pipes, starts the child with just those handles, closes our copies of its ends and
// hands the input to a writer thread. Until CreateProcessW succeeds, an early return only has
// handles to close, which their owners do.
common::Result<std::unique_ptr<Child>> StartCmd(const Cmd& cmd) {
  const std::string exeText = common::pathToUtf8(cmd.path);
  auto input = makePipe(false);
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = makePipe(true);
  if (!output) return std::unexpected(std::move(output.error()));
  Handle nul;
  if (!cmd.stderrToOutput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return std::unexpected(common::win::lastError("open NUL"));
  }
  // Standard error shares the output pipe when asked to; otherwise it is thrown away into NUL.
  HANDLE errHandle = nul ? nul.get() : output->child.get();

  // Only the child's own pipe ends are inherited, whatever other handles of
  // this program happen to be inheritable at the moment.
  HANDLE inherit[3] = {input->child.get(), output->child.get(), nul.get()};
  DWORD inheritCount = nul ? 3 : 2;
  SIZE_T attrSize = 0;
  // This first call is expected to fail; it only fills in the size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStore(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return std::unexpected(common::win::lastError("InitializeProcThreadAttributeList"));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  // The list refers to the inherit array instead of copying it, so the array must live until
  // attrGuard deletes the list.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return std::unexpected(common::win::lastError("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (cmd.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = input->child.get();
  si.StartupInfo.hStdOutput = output->child.get();
  si.StartupInfo.hStdError = errHandle;
  si.lpAttributeList = attrs;

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (cmd.hidden) flags |= CREATE_NO_WINDOW;
  if (cmd.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;

  std::vector<std::string> argv;
  argv.push_back(exeText);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  // Kept in a string of its own because CreateProcessW may write into the command line it is
  // given.
  std::wstring line = common::win::widen(windowsCommandLine(argv));
  std::wstring app = cmd.path.wstring();
  std::wstring dir = cmd.dir.wstring();
  // A bare file name is found by the system's search; a path is used as is.
  const bool bare = cmd.path.wstring().find_first_of(L"\\/:") == std::wstring::npos;

  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to work; the list then narrows it. The null
  // environment passes on this program's own.
  if (!CreateProcessW(bare ? nullptr : app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    DWORD err = GetLastError();
    std::string code = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? std::string(common::kNotExistCode)
                                                                                    : "win32:" + std::to_string(err);
    return std::unexpected(common::Error("exec: " + exeText + ": " + common::win::errorText(err), std::move(code)));
  }
  CloseHandle(pi.hThread);

  auto impl = std::make_unique<Child::Impl>();
  impl->process = Handle(pi.hProcess);
  impl->pid = pi.dwProcessId;
  impl->out = std::move(output->ours);
  impl->wake = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->readEvent = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->inputStop = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->wake || !impl->readEvent || !impl->inputStop) {
    // No Child exists yet whose destructor would end the process, so it is ended here.
    TerminateProcess(impl->process.get(), 1);
    return std::unexpected(common::win::lastError("CreateEvent"));
  }
  // The child's ends are closed here, so its exit ends our reads.
  input->child.reset();
  output->child.reset();
  nul.reset();

  // The thread owns the pipe end and a copy of the input, but only borrows the stop event from
  // impl. Feeding from a thread lets the caller read output meanwhile; otherwise both pipes could
  // fill and each side wait for the other.
  impl->writer = std::jthread([pipe = std::move(input->ours), data = cmd.input, stop = impl->inputStop.get()] {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    std::size_t off = 0;
    while (off < data.size()) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(ov.hEvent);
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
      DWORD n = 0;
      // A child that closes its input early ends the writer quietly.
      if (!WriteFile(pipe.get(), data.data() + off, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return;
      DWORD err = 0;
      if (!finishOverlapped(pipe.get(), ov, stop, n, err)) return;
      // A cancelled write that had moved some bytes can still count as success, so the stop is
      // checked again.
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
      // Advances by what was written, not by what was asked. An input of 2.5 MiB goes out as 1, 1
      // and 0.5 MiB if every write is complete.
      off += n;
    }
    // Leaving closes our end: the child sees the end of its input.
  });
  return std::make_unique<Child>(std::move(impl));
}

void ignoreBrokenPipe() {
  // Windows has no SIGPIPE: a broken pipe is an error of the write itself.
}

// Best effort: on any failure the child simply runs outside the job. It works on a process already
// started, so children it launched before this call are not brought in.
void AttachCmd(Child& child) {
  HANDLE job = jobObject();
  if (!job || child.pid() <= 0) return;
  HANDLE h = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid()));
  if (!h) return;
  AssignProcessToJobObject(job, h);
  CloseHandle(h);
}

// Sends Ctrl+Break by briefly joining the child's console. The child must lead its own process
// group, as its pid is used as the group id. AttachConsole fails if this program already has a
// console.
common::Status Interrupt(Child& child) {
  Child::Impl& d = child.impl();
  std::lock_guard lock(interruptLock());
  {
    auto waited = d.waited.lock();
    // waited alone would miss a child that has exited while nobody was waiting for it.
    if (*waited || d.ended()) {
      return common::fail("os: process already finished", std::string(kProcessDoneCode));
    }
  }
  auto attach = attachConsole.get();
  if (!attach) return std::unexpected(attach.error());
  auto generate = generateCtrlEvent.get();
  if (!generate) return std::unexpected(generate.error());
  // All three functions are looked up before attaching, so a failed lookup cannot leave the
  // program attached to the child's console.
  auto free = freeConsole.get();
  if (!free) return std::unexpected(free.error());
  if (!(*attach)(d.pid)) return common::fail(common::win::lastError("AttachConsole"));
  BOOL sent = (*generate)(CTRL_BREAK_EVENT, d.pid);
  // Taken before FreeConsole, which may overwrite the last error.
  DWORD err = sent ? 0 : GetLastError();
  (*free)();
  if (!sent) return common::fail("GenerateConsoleCtrlEvent: " + common::win::errorText(err));
  return common::ok();
}

// Waits at most ten seconds and reports nothing: a timeout, a process that cannot be opened and a
// normal end look the same to the caller.
void WaitPid(int pid) {
  if (pid <= 0) return;
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return;
  WaitForSingleObject(h.get(), 10000);
}

}  // namespace corvane::platform
