// An independent IPFS peer with the Kademlia DHT on, for the node's DHT tests: Helia light with
// Bitswap over js-libp2p (TCP on 127.0.0.1, Noise, yamux, identify, ping) and @libp2p/kad-dht in
// server mode on "/ipfs/kad/1.0.0", no discovery, no bootstrap peers and no routers.
// The DHT keeps loopback addresses (passthroughMapper): its default mapper drops private ones,
// and every peer of these tests is on 127.0.0.1.
// Prints {"peerId","addrs"} once listening, then takes one command a line on stdin:
//   add <file>          -> {"cid"}  imported like the common daemon's default add
//   dial <multiaddr>    -> {"dialled"}
//   table <n>           -> {"size"}  once the DHT's routing table holds at least n peers (10 s at most)
//   provide <cid>       -> {"provided"}  announced to the nearest DHT peers
//   quit
// A failed command prints {"error"}.
import './peer-polyfill.mjs'
import { setMaxListeners } from 'node:events'
import { createReadStream } from 'node:fs'
import { createHeliaLight } from 'helia'
import { withLibp2pLight } from '@helia/libp2p'
import { withBitswap } from '@helia/bitswap'
import { unixfs } from '@helia/unixfs'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { CID } from 'multiformats/cid'
import { multiaddr } from '@multiformats/multiaddr'
import { print, serveCommands } from './commands.mjs'
import { daemonAdd, loopbackLibp2p } from './test-peer.mjs'

setMaxListeners(Infinity)

const helia = withBitswap(withLibp2pLight(createHeliaLight(), await loopbackLibp2p({
  services: {
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      // A new contact is pinged before it enters the table and dropped for good when the ping is
      // late (5 s at least by default): on a loaded test machine a peer that is surely up could
      // miss it and never be added.
      pingNewContactTimeout: { minTimeout: 60000, maxTimeout: 60000 },
      onPeerConnectTimeout: 60000
    })
  }
})))
await helia.start()
const fs = unixfs(helia)
const dht = helia.libp2p.services.dht


print({
  peerId: helia.libp2p.peerId.toString(),
  addrs: helia.libp2p.getMultiaddrs().map(a => a.toString())
})

async function run (words) {
  switch (words[0]) {
    case 'add': {
      const cid = await fs.addByteStream(createReadStream(words[1]), daemonAdd)
      return { cid: cid.toString() }
    }
    case 'dial':
      await helia.libp2p.dial(multiaddr(words[1]))
      return { dialled: words[1] }
    case 'table': {
      const deadline = Date.now() + 10000
      while (dht.routingTable.size < Number(words[1])) {
        if (Date.now() > deadline) throw new Error(`routing table has ${dht.routingTable.size} peers`)
        await new Promise(resolve => setTimeout(resolve, 20))
      }
      return { size: dht.routingTable.size }
    }
    case 'provide':
      await helia.libp2p.contentRouting.provide(CID.parse(words[1]), { signal: AbortSignal.timeout(20000) })
      return { provided: words[1] }
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

serveCommands(run, () => helia.stop())
