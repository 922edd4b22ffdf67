#include "core/line_splitter.h"

#include <algorithm>

namespace corvane::core {

LineSplitter::LineSplitter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {
  line_.reserve(kInitialBuffer);
}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (discarding_) {
      if (nl == std::string_view::npos) return;
      discarding_ = false;
    } else {
      std::size_t room = kMaxLine - line_.size();
      line_.append(part.substr(0, std::min(room, part.size())));
      if (part.size() > room) {
        deliver();
        // The line end, when it is in this chunk, closes the long line here.
        discarding_ = nl == std::string_view::npos;
      } else if (nl != std::string_view::npos) {
        deliver();
      }
    }
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!discarding_ && !line_.empty()) deliver();
  discarding_ = false;
}

void LineSplitter::deliver() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  emit_(line);
  line_.clear();
  // A long line grew the buffer; give the memory back.
  if (line_.capacity() > kInitialBuffer) {
    std::string().swap(line_);
    line_.reserve(kInitialBuffer);
  }
}

}  // namespace corvane::core
