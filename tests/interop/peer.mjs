// An independent IPFS peer for the node's tests: Helia light with Bitswap over js-libp2p
// (TCP and WebSocket on 127.0.0.1, Noise, yamux, identify, ping), no discovery and no routers.
// Prints {"peerId","addrs"} once listening, then takes one command a line on stdin:
//   add <file> [chunk links] -> {"cid"}  imported like the common daemon's default add
//                         (optionally with smaller chunks and fewer links, for deeper trees)
//   addraw <file>       -> {"cid"}  imported with Helia's defaults
//   fetch <cid> [out]   -> {"bytes"} fetched from connected peers into <out>, or only counted
//   dial <multiaddr>    -> {"dialled"}
//   peers               -> {"peers": [...]}
//   ping <peerId>       -> {"rtt"}
//   quit
// A failed command prints {"error"}.
// With --tls-only the peer secures connections with libp2p TLS alone, refusing Noise.
// With --quic it also listens on QUIC v1 (/ip4/127.0.0.1/udp/0/quic-v1), which carries its own TLS.
import './peer-polyfill.mjs'
import { setMaxListeners } from 'node:events'
import { createReadStream, createWriteStream } from 'node:fs'
import { once } from 'node:events'
import { createHeliaLight } from 'helia'
import { withLibp2pLight } from '@helia/libp2p'
import { withBitswap } from '@helia/bitswap'
import { unixfs } from '@helia/unixfs'
import { peerIdFromString } from '@libp2p/peer-id'
import { CID } from 'multiformats/cid'
import { multiaddr } from '@multiformats/multiaddr'
import { fixedSize } from 'ipfs-unixfs-importer/chunker'
import { balanced } from 'ipfs-unixfs-importer/layout'
import { print, serveCommands } from './commands.mjs'
import { daemonAdd, loopbackLibp2p } from './test-peer.mjs'

setMaxListeners(Infinity)

const helia = withBitswap(withLibp2pLight(createHeliaLight(), await loopbackLibp2p({
  websockets: true,
  quic: process.argv.includes('--quic'),
  tlsOnly: process.argv.includes('--tls-only')
})))
await helia.start()
const fs = unixfs(helia)


print({
  peerId: helia.libp2p.peerId.toString(),
  addrs: helia.libp2p.getMultiaddrs().map(a => a.toString())
})

async function run (words) {
  switch (words[0]) {
    case 'add':
    case 'addraw': {
      let opts = words[0] === 'add' ? daemonAdd : {}
      if (words[0] === 'add' && words[2]) {
        opts = {
          ...daemonAdd,
          chunker: fixedSize({ chunkSize: Number(words[2]) }),
          layout: balanced({ maxChildrenPerNode: Number(words[3]) })
        }
      }
      const cid = await fs.addByteStream(createReadStream(words[1]), opts)
      return { cid: cid.toString() }
    }
    case 'fetch': {
      const out = words[2] ? createWriteStream(words[2]) : null
      let bytes = 0
      for await (const chunk of fs.cat(CID.parse(words[1]), { signal: AbortSignal.timeout(120000) })) {
        bytes += chunk.length
        if (out && !out.write(chunk)) await once(out, 'drain')
      }
      if (out) {
        out.end()
        await once(out, 'finish')
      }
      return { bytes }
    }
    case 'dial':
      await helia.libp2p.dial(multiaddr(words[1]))
      return { dialled: words[1] }
    case 'peers':
      return { peers: helia.libp2p.getPeers().map(p => p.toString()) }
    case 'ping': {
      const rtt = await helia.libp2p.services.ping.ping(peerIdFromString(words[1]))
      return { rtt }
    }
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

serveCommands(run, () => helia.stop())
