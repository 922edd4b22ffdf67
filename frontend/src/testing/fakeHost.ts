// A stand-in for the host's runtime in unit tests: answers calls from a
// table and delivers events as the runtime does.
import type { HostRuntime } from '../lib/bridge'

export type Answer = (...args: unknown[]) => unknown

export class FakeHost implements HostRuntime {
  readonly calls: Array<{ name: string; args: unknown[] }> = []
  private readonly listeners = new Map<string, Set<(data: unknown) => void>>()

  constructor(public answers: Record<string, Answer> = {}) {}

  async call(name: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ name, args })
    const answer = this.answers[name]
    // The runtime rejects with the program's error text.
    if (!answer) throw `unknown operation "${name}"`
    return answer(...args)
  }

  on(event: string, fn: (data: unknown) => void): () => void {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    set.add(fn)
    return () => set.delete(fn)
  }

  emit(event: string, data?: unknown): void {
    for (const fn of this.listeners.get(event) ?? []) fn(data)
  }

  subscribed(event: string): boolean {
    return (this.listeners.get(event)?.size ?? 0) > 0
  }

  names(): string[] {
    return this.calls.map((c) => c.name)
  }

  install(): this {
    Object.defineProperty(window, 'corvane', { value: this, configurable: true, writable: true })
    return this
  }
}

export function removeHost(): void {
  Object.defineProperty(window, 'corvane', { value: undefined, configurable: true, writable: true })
}

// Lets pending promise callbacks run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
