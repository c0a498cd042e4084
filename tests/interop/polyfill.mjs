// Node 20 lacks a few built-ins that the IPFS packages call; import this module before them.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
if (typeof Set.prototype.difference !== 'function') {
  Set.prototype.difference = function difference (other) {
    const out = new Set()
    for (const v of this) if (!other.has(v)) out.add(v)
    return out
  }
}
