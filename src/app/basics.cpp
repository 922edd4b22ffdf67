#include "app/basics.h"

#include <string>

namespace corvane::app {

Basics::Basics(App& app) {
  Registry& ops = app.ops();
  ops.add("GetState", [&app] { return app.GetState(); });
  ops.add("OpenDataDir", [&app] { return app.OpenDataDir(); });
  ops.add("OpenCoreDir", [&app] { return app.OpenCoreDir(); });
  ops.add("OpenURL", {"url"}, [&app](const std::string& url) { return app.OpenURL(url); });
  // The page's log view: the kept lines, and dropping them.
  ops.add("GetLogs", [&app] { return app.logs().Snapshot(); });
  ops.add("ClearLogs", [&app] { app.logs().Clear(); });
}

}  // namespace corvane::app
