#include "app/basics.h"

#include <string>

namespace corvane::app {

Basics::Basics(App& app) {
  Registry& ops = app.ops();
  ops.add("GetState", [&app] { return app.GetState(); });
  ops.add("OpenDataDir", [&app] { return app.OpenDataDir(); });
  ops.add("OpenCoreDir", [&app] { return app.OpenCoreDir(); });
  ops.add("OpenURL", {"url"}, [&app](const std::string& url) { return app.OpenURL(url); });
}

}  // namespace corvane::app
