// What the test peers share: their libp2p settings (127.0.0.1 only, TCP and optionally WebSocket
// and QUIC v1, Noise or libp2p TLS alone, yamux, identify and ping beside the services a peer adds,
// no peer discovery) and the common daemon's default add.
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { fixedSize } from 'ipfs-unixfs-importer/chunker'
import { balanced } from 'ipfs-unixfs-importer/layout'

// Transports that only some peers use are loaded only by them (QUIC loads a native module).
export async function loopbackLibp2p ({ services = {}, websockets = false, quic = false, tlsOnly = false, ...more } = {}) {
  const listen = ['/ip4/127.0.0.1/tcp/0']
  const transports = [tcp()]
  if (websockets) {
    const { webSockets } = await import('@libp2p/websockets')
    listen.push('/ip4/127.0.0.1/tcp/0/ws')
    transports.push(webSockets())
  }
  if (quic) {
    const { quic: quicTransport } = await import('@chainsafe/libp2p-quic')
    listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
    transports.push(quicTransport())
  }
  const connectionEncrypters = tlsOnly ? [(await import('@libp2p/tls')).tls()] : [noise()]
  return {
    addresses: { listen },
    transports,
    connectionEncrypters,
    streamMuxers: [yamux()],
    peerDiscovery: [],
    ...more,
    // Identify tells a peer's services which protocols the other side speaks; given up after 5 s by
    // default, it would leave a live peer unknown for good on a loaded test machine.
    services: { identify: identify({ timeout: 60000 }), ping: ping(), ...services }
  }
}

// The common daemon's default add: CIDv0, dag-pb leaves, 262,144-byte chunks, 174 links a node.
export const daemonAdd = {
  cidVersion: 0,
  rawLeaves: false,
  leafType: 'file',
  reduceSingleLeafToSelf: true,
  chunker: fixedSize({ chunkSize: 262144 }),
  layout: balanced({ maxChildrenPerNode: 174 })
}
