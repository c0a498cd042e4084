// The stdin protocol of the test peers: one command a line, one JSON answer line each, in order.
import readline from 'node:readline'

export const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// `run(words)` answers one command (a failure prints {"error"}); `stop()` ends the peer once stdin
// closes or "quit" comes.
export function serveCommands (run, stop) {
  const rl = readline.createInterface({ input: process.stdin })
  let queue = Promise.resolve()
  const end = () => queue.then(stop).then(() => process.exit(0))
  rl.on('line', (line) => {
    const words = line.trim().split(/\s+/)
    if (words[0] === '') return
    if (words[0] === 'quit') {
      end()
      return
    }
    queue = queue.then(() => run(words)).then(print, (err) => print({ error: String(err?.message ?? err) }))
  })
  rl.on('close', end)
}

// Resolves once `done()` holds, looked at every 50 ms; fails after `ms`.
export async function until (done, ms, what) {
  const deadline = Date.now() + ms
  while (!done()) {
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, Math.min(50, deadline - Date.now())))
  }
}
