// A js-libp2p peer with the AutoNAT service, for the node's AutoNAT tests: TCP on 127.0.0.1 only,
// Noise, yamux, identify, ping, no discovery. Its listening address is mapped to one that the
// AutoNAT service takes for public and unverified (a multicast address, which no TCP dial can
// reach), so that the service asks connected AutoNAT servers to dial it back there: loopback
// addresses it counts as verified and never asks about.
// Prints {"peerId","addrs"} once listening, then takes one command a line on stdin:
//   asked               -> {"status"} the answer the AutoNAT service got to its own request
//                          (waits up to 20 s for it)
//   ask <peerId> [addr] -> {"status","addr","dialledBack"} sends a dial request itself with the
//                          package's message codec, for its listening address (or addr), and tells
//                          whether that peer then opened a connection to it
//   peers               -> {"peers": [...]}
//   quit
// A failed command prints {"error"}.
import './peer-polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { autoNAT } from '@libp2p/autonat'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { pbStream } from '@libp2p/utils'
// The package's own wire codec; its exports map names only the service.
import { Message } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'
import { print, serveCommands, until } from './commands.mjs'
import { loopbackLibp2p } from './test-peer.mjs'

const mappedIp = '224.1.2.3'
const protocol = '/libp2p/autonat/1.0.0'

// The service reports the answers it gets only through its log: a logger that keeps them.
const answers = []
function keeping (name) {
  const log = (fmt, ...args) => {
    if (/auto-?nat/.test(name) && typeof fmt === 'string' && fmt.startsWith('autonat response from')) {
      answers.push(String(args[2]))
    }
  }
  log.error = () => {}
  log.trace = log
  log.enabled = true
  log.newScope = (scope) => keeping(`${name}:${scope}`)
  return log
}

const node = await createLibp2p(await loopbackLibp2p({
  logger: { forComponent: keeping },
  services: { autoNAT: autoNAT({ startupDelay: 100, refreshInterval: 500, timeout: 20000 }) }
}))

const inbound = new Map()  // peer id -> inbound connections opened
node.addEventListener('connection:open', (e) => {
  if (e.detail.direction !== 'inbound') return
  const id = e.detail.remotePeer.toString()
  inbound.set(id, (inbound.get(id) ?? 0) + 1)
})

const listening = node.getMultiaddrs().map(a => a.toString()).filter(a => a.includes('/127.0.0.1/'))
const port = Number(listening[0].split('/')[4])
// As a port mapping on a router would; the address manager is not part of the public interface.
node.components.addressManager.addPublicAddressMapping('127.0.0.1', port, mappedIp, port, 'tcp')
print({ peerId: node.peerId.toString(), addrs: listening })

async function run (words) {
  switch (words[0]) {
    case 'asked':
      await until(() => answers.length > 0, 20000, 'an AutoNAT answer')
      return { status: answers[0] }
    case 'ask': {
      const peer = peerIdFromString(words[1])
      const before = inbound.get(words[1]) ?? 0
      const target = multiaddr(words[2] ?? listening[0].split('/p2p/')[0])
      const stream = await node.dialProtocol(peer, protocol, { signal: AbortSignal.timeout(20000) })
      const messages = pbStream(stream).pb(Message)
      await messages.write({
        type: Message.MessageType.DIAL,
        dial: { peer: { id: node.peerId.toMultihash().bytes, addrs: [target.bytes] } }
      })
      const response = await messages.read({ signal: AbortSignal.timeout(20000) })
      await stream.close()
      const status = response.dialResponse?.status
      // Our dial-back connection is set up before the answer is sent; its event may still be queued.
      if (status === Message.ResponseStatus.OK) {
        await until(() => (inbound.get(words[1]) ?? 0) > before, 5000, 'the dial-back connection')
      }
      return {
        status,
        addr: response.dialResponse?.addr ? multiaddr(response.dialResponse.addr).toString() : null,
        dialledBack: (inbound.get(words[1]) ?? 0) > before
      }
    }
    case 'peers':
      return { peers: node.getPeers().map(p => p.toString()) }
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

serveCommands(run, () => node.stop())
