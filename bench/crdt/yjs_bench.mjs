// npm yjs side of the CRDT benchmark, same modes and output as quorel_crdt_bench.
//   node yjs_bench.mjs trace OPS
//   node yjs_bench.mjs concurrent OPS_A OPS_B
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const Y = await import(pathToFileURL(join(here, '../../tools/oracles/node_modules/yjs/dist/yjs.mjs')).href)

function readOps (path) {
  const b = readFileSync(path)
  if (b.subarray(0, 4).toString('latin1') !== 'QOPS') throw new Error(path + ': not an ops file')
  let p = 4
  const u32 = () => { const v = b.readUInt32LE(p); p += 4; return v }
  const txns = []
  while (p < b.length) {
    const n = u32()
    const t = []
    for (let i = 0; i < n; i++) {
      const pos = u32()
      const del = u32()
      const len = u32()
      const ins = b.toString('utf16le', p, p + 2 * len)
      p += 2 * len
      t.push([pos, del, ins])
    }
    txns.push(t)
  }
  return txns
}

function applyAll (doc, txns) {
  const t = doc.getText('content')
  for (const txn of txns) {
    if (txn.length === 1) {
      const [pos, del, ins] = txn[0]
      if (del) t.delete(pos, del)
      if (ins.length) t.insert(pos, ins)
    } else {
      doc.transact(() => {
        for (const [pos, del, ins] of txn) {
          if (del) t.delete(pos, del)
          if (ins.length) t.insert(pos, ins)
        }
      })
    }
  }
}

const digest = (b) => {
  let h = 0xcbf29ce484222325n
  for (const c of b) h = ((h ^ BigInt(c)) * 0x100000001b3n) & 0xffffffffffffffffn
  return h.toString(16).padStart(16, '0')
}
const now = () => Number(process.hrtime.bigint()) / 1e6
const peakKiB = () => process.resourceUsage().maxRSS
const mode = process.argv[2]
if (mode === 'trace') {
  const txns = readOps(process.argv[3])
  let apply = Infinity; let encode = Infinity; let load = Infinity
  let update; let text
  for (let r = 0; r < 3; r++) {
    const d = new Y.Doc()
    d.clientID = 1
    const t0 = now()
    applyAll(d, txns)
    const t1 = now()
    update = Y.encodeStateAsUpdate(d)
    const t2 = now()
    apply = Math.min(apply, t1 - t0)
    encode = Math.min(encode, t2 - t1)
    if (r === 0) text = d.getText('content').toString()
  }
  for (let r = 0; r < 3; r++) {
    const t0 = now()
    const d = new Y.Doc()
    Y.applyUpdate(d, update)
    const t1 = now()
    load = Math.min(load, t1 - t0)
    if (r === 0 && d.getText('content').toString() !== text) throw new Error('loaded text differs')
  }
  console.log(JSON.stringify({ apply_ms: apply, encode_ms: encode, size: update.length, load_ms: load, peak_kib: peakKiB(), text_len: Buffer.byteLength(text), digest: digest(update), text }))
} else if (mode === 'concurrent') {
  const a = readOps(process.argv[3])
  const b = readOps(process.argv[4])
  const da = new Y.Doc(); da.clientID = 1
  const db = new Y.Doc(); db.clientID = 2
  const t0 = now()
  applyAll(da, a)
  applyAll(db, b)
  const t1 = now()
  const ua = Y.encodeStateAsUpdate(da)
  const ub = Y.encodeStateAsUpdate(db)
  Y.applyUpdate(da, ub)
  Y.applyUpdate(db, ua)
  const t2 = now()
  const ta = da.getText('content').toString()
  if (ta !== db.getText('content').toString()) throw new Error('the two clients did not converge')
  console.log(JSON.stringify({ apply_ms: t1 - t0, merge_ms: t2 - t1, size: Y.encodeStateAsUpdate(da).length, peak_kib: peakKiB(), text: String(Buffer.byteLength(ta)), digest: digest(Y.encodeStateAsUpdate(da)) }))
} else {
  console.error('usage: node yjs_bench.mjs trace OPS | concurrent OPS_A OPS_B')
  process.exit(2)
}
