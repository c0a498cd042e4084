// Reference UnixFS import with the npm importer, for comparing CIDs and block sets with our node.
//
//   node importer.mjs <file> [--cid-version 0|1] [--raw-leaves] [--chunk-size N]
//                            [--layout balanced|trickle] [--max-links N] [--blocks DIR]
//
// Defaults are the common IPFS daemon's default add: CIDv0, dag-pb leaves of UnixFS type file,
// a single chunk reduced to itself, 262,144-byte fixed chunks, balanced with 174 links.
// Prints the root CID on standard output; with --blocks every block is written to DIR/<cid>.
import './polyfill.mjs'
import { createReadStream } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { importer } from 'ipfs-unixfs-importer'
import { fixedSize } from 'ipfs-unixfs-importer/chunker'
import { balanced, trickle } from 'ipfs-unixfs-importer/layout'

const args = process.argv.slice(2)
const opts = { cidVersion: 0, rawLeaves: false, chunkSize: 262144, layout: 'balanced', maxLinks: 174, blocks: null }
let file = null
for (let i = 0; i < args.length; i++) {
  const a = args[i]
  if (a === '--cid-version') opts.cidVersion = Number(args[++i])
  else if (a === '--raw-leaves') opts.rawLeaves = true
  else if (a === '--chunk-size') opts.chunkSize = Number(args[++i])
  else if (a === '--layout') opts.layout = args[++i]
  else if (a === '--max-links') opts.maxLinks = Number(args[++i])
  else if (a === '--blocks') opts.blocks = args[++i]
  else if (file === null) file = a
  else { console.error(`unexpected argument ${a}`); process.exit(2) }
}
if (file === null) { console.error('usage: node importer.mjs <file> [options]'); process.exit(2) }

const blocks = new Map()
const store = { put: async (cid, bytes) => { blocks.set(cid.toString(), bytes); return cid } }
const layout = opts.layout === 'trickle'
  ? trickle({ maxChildrenPerNode: opts.maxLinks })
  : balanced({ maxChildrenPerNode: opts.maxLinks })

try {
  let root = null
  for await (const entry of importer([{ content: createReadStream(file) }], store, {
    cidVersion: opts.cidVersion,
    rawLeaves: opts.rawLeaves,
    leafType: 'file',
    reduceSingleLeafToSelf: true,
    chunker: fixedSize({ chunkSize: opts.chunkSize }),
    layout,
    wrapWithDirectory: false
  })) {
    root = entry.cid
  }
  if (opts.blocks !== null) {
    await mkdir(opts.blocks, { recursive: true })
    for (const [cid, bytes] of blocks) await writeFile(join(opts.blocks, cid), bytes)
  }
  console.log(root.toString())
} catch (err) {
  console.error(err?.message ?? String(err))
  process.exit(1)
}
