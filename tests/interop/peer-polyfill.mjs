// Node 20 lacks a few globals the libp2p stack expects; this module must be imported first.
import { WebSocket } from 'ws'

if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
if (!globalThis.WebSocket) globalThis.WebSocket = WebSocket
if (!Set.prototype.difference) {
  Set.prototype.difference = function (other) {
    const out = new Set(this)
    for (const v of other) out.delete(v)
    return out
  }
}
