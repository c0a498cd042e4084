// A js-libp2p peer with gossipsub, for the node's gossipsub tests: TCP on 127.0.0.1 only, Noise,
// yamux, identify, ping, no discovery, subscribed to the topic "tevra-test" (signing strictly, the
// default). Prints {"peerId","addrs"} once listening, then takes one command a line on stdin:
//   graft <peerId>      -> {"pruned","backoff","mesh"} sends that peer a GRAFT for the topic and
//                          waits (up to 10 s) for its PRUNE: whether it came, the backoff it set in
//                          seconds, and whether the peer is in our mesh for the topic
//   publish <peerId> <text> -> {"sent"} publishes a message on the topic through the router,
//                          which signs it and sends it to that peer as to a subscriber
//   heartbeats <n>      -> {"heartbeats"} waits for n more heartbeats of the router
//   received            -> {"messages"} how many messages on the topic arrived from others
//   peers               -> {"peers": [...], "gossip": [...]} connected peers, and those the
//                          router has a stream with
//   quit
// A failed command prints {"error"}.
import './peer-polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { gossipsub } from '@libp2p/gossipsub'
import { print, serveCommands, until } from './commands.mjs'
import { loopbackLibp2p } from './test-peer.mjs'

const topic = 'tevra-test'

const node = await createLibp2p(await loopbackLibp2p({
  services: { pubsub: gossipsub({ allowPublishToZeroTopicPeers: true }) }
}))
const gs = node.services.pubsub
gs.subscribe(topic)

let messages = 0
gs.addEventListener('message', (e) => { if (e.detail.topic === topic) messages++ })
let heartbeats = 0
gs.addEventListener('gossipsub:heartbeat', () => { heartbeats++ })

print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

const gossipPeers = () => gs.getPeers().map(p => p.toString())
// The router's own tables are not part of its public interface: the test reads them to see what a
// PRUNE did, and marks the node as a subscriber so that a publish goes to it.
const backoffOf = (id) => gs.backoff.get(topic)?.get(id)

async function run (words) {
  switch (words[0]) {
    case 'graft': {
      const id = words[1]
      await until(() => gossipPeers().includes(id), 10000, 'a gossipsub stream with the peer')
      gs.sendRpc(id, {
        subscriptions: [],
        messages: [],
        control: { ihave: [], iwant: [], graft: [{ topicID: topic }], prune: [], idontwant: [] }
      })
      let pruned = true
      await until(() => backoffOf(id) !== undefined, 10000, 'the PRUNE').catch(() => { pruned = false })
      const until_ = backoffOf(id)
      return {
        pruned,
        backoff: until_ === undefined ? null : Math.round((until_ - Date.now()) / 1000),
        mesh: gs.getMeshPeers(topic).includes(id)
      }
    }
    case 'publish': {
      const id = words[1]
      await until(() => gossipPeers().includes(id), 10000, 'a gossipsub stream with the peer')
      if (!gs.topics.has(topic)) gs.topics.set(topic, new Set())
      gs.topics.get(topic).add(id)
      const result = await gs.publish(topic, new TextEncoder().encode(words.slice(2).join(' ')))
      return { sent: result.recipients.map(p => p.toString()) }
    }
    case 'heartbeats': {
      const target = heartbeats + Number(words[1])
      await until(() => heartbeats >= target, 30000, 'heartbeats')
      return { heartbeats: Number(words[1]) }
    }
    case 'received':
      return { messages }
    case 'peers':
      return { peers: node.getPeers().map(p => p.toString()), gossip: gossipPeers() }
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

serveCommands(run, () => node.stop())
