#pragma once
// The page's built files (frontend/dist), carried inside the program so the
// window serves them from memory: nothing is read from disk or the network
// to show the page.

#include <span>
#include <string_view>

namespace corvane::webpage {

struct File {
  std::string_view path;   // relative, '/'-separated: "index.html", "assets/index-1a2b.js"
  std::string_view bytes;  // followed by a NUL that is not part of the view
};

// Every file, sorted by path.
std::span<const File> files();

// The file at exactly this relative path; nullptr when there is none (also
// for "", a leading '/', and any "." or ".." step).
const File* find(std::string_view path);

}  // namespace corvane::webpage
