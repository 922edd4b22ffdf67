// Stand-in page until the real page is built in: shows what GetState says
// and reports that it has rendered, so the window opens.
(() => {
  "use strict";
  const app = document.getElementById("app");
  const ready = () => window.corvane.call("UIReady").catch(() => {});
  if (!window.corvane) {
    app.textContent = "后端未就绪";
    return;
  }
  document.getElementById("close").addEventListener("click", () => {
    window.corvane.call("CloseWindow").catch(() => window.corvane.call("Quit").catch(() => {}));
  });
  window.corvane
    .call("GetState")
    .then((state) => {
      app.textContent = "Corvane " + (state && state.version ? state.version : "") + " — " +
        (state && state.running ? "running" : "not connected");
    })
    .catch((e) => {
      app.textContent = String(e);
    })
    // A hidden window gets no animation frames: a timer, not a frame, ends start-up.
    .finally(() => setTimeout(ready, 0));
})();
