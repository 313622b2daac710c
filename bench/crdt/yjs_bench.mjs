// npm yjs side of the CRDT benchmark: the modes, arguments and output of quorel_crdt_bench.
// Run with --expose-gc so that document memory is measured above a collected heap.
//   node --expose-gc yjs_bench.mjs trace OPS UPDATES|- TEXT_OUT WARM
//   node --expose-gc yjs_bench.mjs merge UPDATES WARM N...
//   node --expose-gc yjs_bench.mjs concurrent OPS_A OPS_B WARM
import { readFileSync, writeFileSync } from 'node:fs'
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

function readUpdates (path) {
  const b = readFileSync(path)
  if (b.subarray(0, 4).toString('latin1') !== 'QUPD') throw new Error(path + ': not an updates file')
  let p = 4
  const out = []
  while (p < b.length) {
    const n = b.readUInt32LE(p)
    p += 4
    out.push(new Uint8Array(b.subarray(p, p + n)))
    p += n
  }
  return out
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
const heapInUse = () => {
  if (globalThis.gc) { globalThis.gc(); globalThis.gc() }
  const m = process.memoryUsage()
  return m.heapUsed + m.external
}
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i])
const fail = (msg) => { console.error(msg); process.exit(1) }

const mode = process.argv[2]
if (mode === 'trace') {
  const txns = readOps(process.argv[3])
  const updates = process.argv[4] === '-' ? [] : readUpdates(process.argv[4])
  const textOut = process.argv[5]
  const warm = Number(process.argv[6])
  const apply = []; const encode = []; const load = []; const remote = []
  let update; let remoteState; let text
  let memEdit = 0; let memLoad = 0; let memRemote = 0
  // Each phase in a function of its own, so that its document is garbage once it returns.
  for (let r = 0; r <= warm; r++) {
    (() => {
      const base = r === 0 ? heapInUse() : 0
      const d = new Y.Doc()
      d.clientID = 1
      const t0 = now()
      applyAll(d, txns)
      const t1 = now()
      const u = Y.encodeStateAsUpdate(d)
      const t2 = now()
      apply.push(t1 - t0)
      encode.push(t2 - t1)
      if (r === 0) {
        memEdit = heapInUse() - base - u.length
        text = d.getText('content').toString()
        update = u
      } else if (!same(u, update)) fail('the same edits encoded differently in two runs')
    })();
    (() => {
      const base = r === 0 ? heapInUse() : 0
      const t0 = now()
      const d = new Y.Doc()
      Y.applyUpdate(d, update)
      const t1 = now()
      load.push(t1 - t0)
      if (r === 0) memLoad = heapInUse() - base
      if (d.getText('content').toString() !== text) fail('the loaded text differs from the edited text')
    })()
    if (updates.length) (() => {
      const base = r === 0 ? heapInUse() : 0
      const t0 = now()
      const d = new Y.Doc()
      for (const u of updates) Y.applyUpdate(d, u)
      const t1 = now()
      remote.push(t1 - t0)
      if (r === 0) memRemote = heapInUse() - base
      if (d.getText('content').toString() !== text) fail('the text integrated from remote updates differs from the edited text')
      const s = Y.encodeStateAsUpdate(d)
      if (r === 0) remoteState = s
      else if (!same(s, remoteState)) fail('the same remote updates encoded differently in two runs')
    })()
  }
  writeFileSync(textOut, text)
  console.log(JSON.stringify({
    apply_ms: apply, encode_ms: encode, load_ms: load, remote_ms: remote, size: update.length, digest: digest(update),
    remote_digest: remoteState ? digest(remoteState) : '', mem_edit: memEdit, mem_load: memLoad, mem_remote: memRemote,
    text_len: Buffer.byteLength(text)
  }))
} else if (mode === 'merge') {
  const updates = readUpdates(process.argv[3])
  const warm = Number(process.argv[4])
  const out = {}
  for (const arg of process.argv.slice(5)) {
    const n = Number(arg)
    const part = updates.slice(0, n)
    const times = []
    let merged
    for (let r = 0; r <= warm; r++) {
      const t0 = now()
      const m = Y.mergeUpdates(part)
      const t1 = now()
      times.push(t1 - t0)
      if (r === 0) merged = m
      else if (!same(m, merged)) fail('the same updates merged differently in two runs')
    }
    out[n] = { ms: times, size: merged.length, digest: digest(merged) }
  }
  console.log(JSON.stringify(out))
} else if (mode === 'concurrent') {
  const a = readOps(process.argv[3])
  const b = readOps(process.argv[4])
  const warm = Number(process.argv[5])
  const apply = []; const exchange = []
  let merged; let text
  for (let r = 0; r <= warm; r++) {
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
    apply.push(t1 - t0)
    exchange.push(t2 - t1)
    const ta = da.getText('content').toString()
    if (ta !== db.getText('content').toString()) fail('the two clients did not converge')
    if (r === 0) { merged = Y.encodeStateAsUpdate(da); text = ta }
  }
  console.log(JSON.stringify({ apply_ms: apply, merge_ms: exchange, size: merged.length, digest: digest(merged), text_len: Buffer.byteLength(text) }))
} else {
  console.error('usage: node yjs_bench.mjs trace OPS UPDATES|- TEXT_OUT WARM | merge UPDATES WARM N... | concurrent OPS_A OPS_B WARM')
  process.exit(2)
}
