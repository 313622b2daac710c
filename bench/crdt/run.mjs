// Replays real editing traces into the native text type and into npm yjs in
// the same run and prints both side by side with the ratio native/yjs.
// Usage: node bench/crdt/run.mjs --native PATH/quorel_crdt_bench [--traces DIR] [TRACE...]
// Traces default to ../shared/data/editing-traces beside the repository.
const attribution = 'Traces: the public "editing-traces" collection by Joseph Gentle (the automerge-paper trace prepared by Martin Kleppmann), CC BY 4.0.'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gunzipSync } from 'node:zlib'

const here = dirname(fileURLToPath(import.meta.url))
const args = process.argv.slice(2)
let native = null
let tracesDir = resolve(here, '../../../shared/data/editing-traces')
const names = []
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--native') native = args[++i]
  else if (args[i] === '--traces') tracesDir = args[++i]
  else names.push(args[i])
}
if (!native) {
  console.error('usage: node run.mjs --native PATH/quorel_crdt_bench [--traces DIR] [TRACE...]')
  process.exit(2)
}
if (names.length === 0) names.push('automerge-paper', 'seph-blog1')

const tmp = mkdtempSync(join(tmpdir(), 'quorel-crdt-bench-'))

function writeOps (file, txns) {
  const parts = [Buffer.from('QOPS', 'latin1')]
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b) }
  for (const t of txns) {
    u32(t.length)
    for (const [pos, del, ins] of t) {
      u32(pos); u32(del); u32(ins.length)
      parts.push(Buffer.from(ins, 'utf16le'))
    }
  }
  writeFileSync(file, Buffer.concat(parts))
}

// Trace positions count code points; the text types count UTF-16 units.
function traceOps (trace) {
  const astral = trace.txns.some(t => t.patches.some(p => /[\u{10000}-\u{10FFFF}]/u.test(p[2])))
  let doc = astral ? [] : null // code points, only needed to convert positions
  const toUnits = (cp) => { let u = 0; for (let i = 0; i < cp; i++) u += doc[i].length; return u }
  return trace.txns.map(t => t.patches.map(([pos, del, ins]) => {
    if (!astral) return [pos, del, ins]
    const at = toUnits(pos)
    const delUnits = toUnits(pos + del) - at
    doc.splice(pos, del, ...Array.from(ins))
    return [at, delUnits, ins]
  }))
}

function run (cmd, argv) {
  return JSON.parse(execFileSync(cmd, argv, { encoding: 'utf8', maxBuffer: 1 << 28 }).trim().split('\n').pop())
}

function mulberry32 (a) {
  return () => {
    a |= 0; a = a + 0x6D2B79F5 | 0
    let t = Math.imul(a ^ a >>> 15, 1 | a)
    t = t + Math.imul(t ^ t >>> 7, 61 | t) ^ t
    return ((t ^ t >>> 14) >>> 0) / 4294967296
  }
}

const rows = []
const fmt = (v, unit) => unit === 'ms' ? v.toFixed(1) + ' ms' : unit === 'B' ? v + ' B' : (v / 1024).toFixed(1) + ' MiB'
const add = (name, metric, n, y, unit) => rows.push([name, metric, fmt(n, unit), fmt(y, unit), (n / y).toFixed(3)])
const node = process.execPath
const yjsBench = join(here, 'yjs_bench.mjs')

try {
  for (const name of names) {
    const file = join(tracesDir, name + '.json.gz')
    if (!existsSync(file)) throw new Error(`no trace ${file}`)
    const trace = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))
    const ops = join(tmp, name + '.ops')
    writeOps(ops, traceOps(trace))
    const n = run(native, ['trace', ops])
    const y = run(node, [yjsBench, 'trace', ops])
    if (y.text !== trace.endContent) throw new Error(`${name}: yjs did not reach the trace's final text`)
    if (n.text_len !== Buffer.byteLength(trace.endContent)) throw new Error(`${name}: native did not reach the trace's final text`)
    const edits = trace.txns.reduce((s, t) => s + t.patches.length, 0)
    const label = `${name} (${edits} edits)`
    add(label, 'apply all edits', n.apply_ms, y.apply_ms, 'ms')
    add(label, 'encode', n.encode_ms, y.encode_ms, 'ms')
    add(label, 'update size', n.size, y.size, 'B')
    rows.push([label, 'update bytes', n.digest.slice(0, 8), y.digest.slice(0, 8), n.digest === y.digest ? 'identical' : 'DIFFER'])
    add(label, 'load encoded', n.load_ms, y.load_ms, 'ms')
    add(label, 'peak memory (process)', n.peak_kib, y.peak_kib, 'KiB')
  }

  // 6,000 single-character inserts at the end, one transaction each.
  const append = []
  for (let i = 0; i < 6000; i++) append.push([[i, 0, String.fromCharCode(97 + i % 26)]])
  writeOps(join(tmp, 'append.ops'), append)
  {
    const n = run(native, ['trace', join(tmp, 'append.ops')])
    const y = run(node, [yjsBench, 'trace', join(tmp, 'append.ops')])
    add('append 6000 chars', 'apply all edits', n.apply_ms, y.apply_ms, 'ms')
    add('append 6000 chars', 'update size', n.size, y.size, 'B')
    add('append 6000 chars', 'load encoded', n.load_ms, y.load_ms, 'ms')
  }

  // Two clients make 6,000 random edits each apart, then exchange their states.
  const r = mulberry32(6000)
  const edits = () => {
    let len = 0
    const out = []
    for (let i = 0; i < 6000; i++) {
      if (len > 0 && r() < 0.3) {
        out.push([[Math.floor(r() * len), 1, '']])
        len--
      } else {
        out.push([[Math.floor(r() * (len + 1)), 0, String.fromCharCode(97 + Math.floor(r() * 26))]])
        len++
      }
    }
    return out
  }
  writeOps(join(tmp, 'a.ops'), edits())
  writeOps(join(tmp, 'b.ops'), edits())
  {
    const n = run(native, ['concurrent', join(tmp, 'a.ops'), join(tmp, 'b.ops')])
    const y = run(node, [yjsBench, 'concurrent', join(tmp, 'a.ops'), join(tmp, 'b.ops')])
    if (n.text !== y.text) throw new Error('concurrent: native and yjs merged to different lengths')
    add('concurrent 2x6000', 'edits apart', n.apply_ms, y.apply_ms, 'ms')
    add('concurrent 2x6000', 'merge', n.merge_ms, y.merge_ms, 'ms')
    add('concurrent 2x6000', 'update size', n.size, y.size, 'B')
    rows.push(['concurrent 2x6000', 'update bytes', n.digest.slice(0, 8), y.digest.slice(0, 8), n.digest === y.digest ? 'identical' : 'DIFFER'])
  }
} finally {
  rmSync(tmp, { recursive: true, force: true })
}

const head = ['case', 'metric', 'native', 'yjs', 'native/yjs']
const widths = head.map((h, i) => Math.max(h.length, ...rows.map(r => r[i].length)))
const line = (r) => r.map((c, i) => i >= 2 ? c.padStart(widths[i]) : c.padEnd(widths[i])).join('  ')
console.log(line(head))
console.log(widths.map(w => '-'.repeat(w)).join('  '))
for (const r of rows) console.log(line(r))
console.log('\n' + attribution)
