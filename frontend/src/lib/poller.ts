// A poll on a timer that runs only while its view wants it (shown window,
// not paused) and never overlaps itself.
export function startPoller(run: () => Promise<void>, everyMs: number, active: () => boolean): () => void {
  let busy = false
  const tick = (): void => {
    if (busy || !active()) return
    busy = true
    void run().finally(() => {
      busy = false
    })
  }
  tick()
  const timer = setInterval(tick, everyMs)
  return () => clearInterval(timer)
}
