// A store in a process of its own, for the tests of the folder lock and of
// writes cut short by a kill. Talks over its standard streams:
//
//   store_writer <dir> hold    opens the store, prints "open", then holds it
//                              until its standard input ends.
//   store_writer <dir> write   opens the store, prints "open <n>" (n: the
//                              group's nodes), then for every byte read adds
//                              one batch of kBatch nodes and prints the new
//                              count once the write has returned.
//
// An error is printed as "error <text>" and ends the process with status 1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

using corvane::store::Profile;
using corvane::store::Store;

// Nodes added per write: enough that a write takes a while.
constexpr int kBatch = 40;

int failWith(const std::string& text) {
  std::printf("error %s\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<Profile> batch(std::size_t first) {
  std::vector<Profile> nodes;
  for (int i = 0; i < kBatch; ++i) {
    const std::string name = "node-" + std::to_string(first + static_cast<std::size_t>(i));
    Profile p;
    p.type = "vless";
    p.name = name;
    p.outbound = std::make_shared<const corvane::common::json>(
        corvane::common::json{{"type", "vless"},
                              {"server", name + ".example"},
                              {"server_port", 443},
                              {"uuid", "0f2d6c1e-7a5b-4c39-9e8d-" + std::string(12, static_cast<char>('a' + i % 6))}});
    nodes.push_back(std::move(p));
  }
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return failWith("usage: store_writer <dir> hold|write");
  const std::string mode = argv[2];
  auto opened = Store::Open(corvane::common::pathFromUtf8(argv[1]));
  if (!opened) return failWith(opened.error().message());
  const std::shared_ptr<Store> store = *opened;
  char byte = 0;
  if (mode == "hold") {
    say("open");
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (mode != "write") return failWith("unknown mode " + mode);
  const std::int64_t groupId = store->CurrentGroupID();
  std::size_t count = store->Profiles(groupId).size();
  say("open " + std::to_string(count));
  while (::read(STDIN_FILENO, &byte, 1) == 1) {
    auto added = store->AddProfiles(groupId, batch(count));
    if (!added.ok()) return failWith(added.status.error().message());
    count += added.value.size();
    say(std::to_string(count));
  }
  return 0;
}
