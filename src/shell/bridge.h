#pragma once
// The one message format between the page and the program, used by every
// host (the desktop window, the headless host and the tests):
//
//   page -> host   {"id":N,"call":"Name","args":[...]}    an App operation
//                  {"id":N,"shell":"name","args":[...]}   a function of the host
//                                                          (minimise, clipboard...)
//   host -> page   {"id":N,"result":<json>}               the call's result
//                  {"id":N,"error":"text"}                 its error
//                  {"event":"name","data":<json>}          an event
//
// N is an integer chosen by the page; replies may come in any order because
// every call runs on a task of its own. "args" may be left out (no
// arguments). A message that cannot be read gets an error reply carrying
// its id when one could be read, else "id":null. Events named "shell:..."
// come from the host itself (dropped files), never from App.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "shell/task_pool.h"

namespace corvane::shell {

using common::json;

// The JSON text of a result, or the error.
using Reply = common::Result<std::string>;
// Runs one operation with its argument array; never throws, may run on any
// thread, many at once (App's operation registry has this shape).
using CallFunc = std::function<Reply(std::string_view name, const json& args)>;

// Largest message the page may send: a pasted subscription body or a node
// list fits many times over.
inline constexpr std::size_t kMaxMessage = 64u << 20;

struct Message {
  enum class Kind { call, shell };
  Kind kind = Kind::call;
  std::int64_t id = 0;
  std::string name;
  json args = json::array();
};

// Reads one message of the page. On failure the error says what is wrong
// and *id holds the message's id when it could be read.
[[nodiscard]] common::Result<Message> parseMessage(std::string_view text, std::optional<std::int64_t>* id = nullptr);

// {"id":N,"result":...} or {"id":N,"error":"..."}; id nullopt writes null.
std::string replyMessage(std::optional<std::int64_t> id, const Reply& reply);
// {"event":"name","data":...}; an empty payload is written as null.
std::string eventMessage(std::string_view name, std::string_view dataJson);

// Takes the page's messages, runs each call on a task of its own and hands
// every reply and event, in the order they are made, to post. post is
// called from any thread but never twice at once.
class Bridge {
 public:
  Bridge(CallFunc app, CallFunc shell, std::function<void(std::string)> post);
  // Waits for the calls still running.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void receive(std::string_view message);
  void emit(std::string_view name, std::string_view dataJson);
  // Waits until no call runs any more; replies made meanwhile still go out.
  void drain() { tasks_.wait(); }

 private:
  void send(std::string text);

  CallFunc app_;
  CallFunc shell_;
  std::mutex postMu_;  // leaf: serialises post
  std::function<void(std::string)> post_;
  TaskPool tasks_;
};

}  // namespace corvane::shell
